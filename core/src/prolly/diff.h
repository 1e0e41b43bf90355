// Diff of two prolly trees: the entries one map adds, removes and changes relative to
// another, in ascending key order. Subtrees the two trees share (same chunk Cid at the
// same place) are skipped without being read, so the cost follows the number of changed
// entries and the chunks around them, not the size of the maps; trees of different
// heights are compared level by level.
//
// The trees are expected to be ones this system built (every boundary is the smallest
// key under its child). Thread rules: those of the store's `get`; the diff itself shares
// nothing.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

class SharedChunkCache;

// One difference: `old_value` absent means the key was added, `new_value` absent that
// it was removed; with both present the key's value changed (they always differ).
struct DiffEntry {
  ProllyKey key;
  std::optional<Cid> old_value;
  std::optional<Cid> new_value;

  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

// Calls `visit` once per difference between the maps under `old_root` and `new_root`,
// in ascending key order. Equal roots read nothing. Fails with the chunk-loading errors
// of either tree (store error, not found naming the missing chunk, decode error, a
// path deeper than kMaxTreeHeight) or with the first error `visit` returns; entries
// visited before a failure stay visited. With `shared`, chunks are read through that
// cache (prolly/shared_chunk_cache.h): a caller diffing nearby commits again and again
// decodes each chunk once. REQUIRES: `shared` serves `store`.
[[nodiscard]] Status diff_trees(const Blockstore& store, const Cid& old_root, const Cid& new_root,
                                const std::function<Status(const DiffEntry&)>& visit,
                                SharedChunkCache* shared = nullptr);

// The same, collected into a list.
[[nodiscard]] Result<std::vector<DiffEntry>> diff_trees(const Blockstore& store,
                                                        const Cid& old_root, const Cid& new_root);

}  // namespace vesk::prolly
