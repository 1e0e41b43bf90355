// Cursor: walks every entry of a prolly tree once, in ascending key order, loading
// each chunk once. There is no seek and no backward step.
//
// The cursor borrows the store, which must outlive it, and owns the chunks it has
// loaded (at most one per level plus one leaf). One thread at a time; any number of
// cursors may walk the same tree at once.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "prolly/chunk.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

class Cursor {
 public:
  using Item = std::pair<ProllyKey, Cid>;

  // A cursor positioned before the smallest key of the tree rooted at `root`. Fails with
  // the chunk-loading errors (not found naming the missing chunk, decode, store).
  [[nodiscard]] static Result<Cursor> open(const Blockstore& store, const Cid& root);

  // The next entry, or nothing at the end (and on every call after it). A failure ends
  // the walk: it is returned again by every later call.
  [[nodiscard]] Result<std::optional<Item>> next();

 private:
  struct Frame {
    ProllyChunk chunk;  // internal
    size_t next_child;
  };

  explicit Cursor(const Blockstore& store) : store_(&store) {}
  // Loads `cid` and the first chunk of each level below it down to a leaf.
  Status descend(const Cid& cid);

  const Blockstore* store_;
  std::vector<Frame> stack_;
  std::vector<ProllyEntry> leaf_;
  size_t position_ = 0;
  std::optional<Error> error_;
};

}  // namespace vesk::prolly
