// LevelWriter: cuts one level of a tree into chunks as its items arrive in key order.
// At the leaf level the items are the map's entries; one level up they are the
// (smallest key, Cid) pairs of the chunks below. Each chunk is encoded and stored with
// `put_trusted` the moment it closes, and its own (first key, Cid) item is recorded
// for the level above. Used by the builder and by incremental edits.
//
// Not thread-safe. `store` must outlive the writer.
#pragma once

#include <optional>
#include <vector>

#include "prolly/boundary.h"
#include "prolly/chunk.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

// Pending leaf entries are preallocated for this many, about twice the average chunk.
inline constexpr size_t kPendingLeafReserve = 128;

class LevelWriter {
 public:
  // `leaf` chooses the kind of chunks written.
  LevelWriter(Blockstore& store, bool leaf);

  // Appends one item and closes the chunk when the boundary rule says so. REQUIRES:
  // `key` is greater than every key added before. Fails with the encode or store error
  // of a closing chunk; the writer is then unusable.
  // `known_hash` as for BoundaryWindow::push.
  [[nodiscard]] Status add(const ProllyKey& key, const Cid& value,
                           std::optional<bool> known_hash = std::nullopt);
  // Closes the pending chunk if it holds any item.
  [[nodiscard]] Status finish();

  // True when no item is pending: nothing was added since the last closed chunk, and
  // the boundary state is the one a fresh chunk starts from.
  bool pending_empty() const { return pending_count() == 0; }
  // The (first key, Cid) items of the chunks closed so far, in order.
  const std::vector<ProllyEntry>& closed() const { return closed_; }
  std::vector<ProllyEntry> take_closed() { return std::move(closed_); }

 private:
  size_t pending_count() const {
    return pending_.leaf ? pending_.entries.size() : pending_.children.size();
  }
  Status close();

  Blockstore& store_;
  ProllyChunk pending_;
  ProllyKey first_key_;
  BoundaryWindow window_;
  std::vector<ProllyEntry> closed_;
};

}  // namespace vesk::prolly
