#include "prolly/lookup.h"

#include <algorithm>

#include "prolly/load.h"

namespace vesk::prolly {

Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root,
                                  const ProllyKey& key) {
  Cid current = root;
  for (size_t depth = 0; depth < kMaxTreeHeight; ++depth) {
    VESK_TRY(chunk, load_chunk(store, current));
    if (chunk.leaf) {
      auto it = std::lower_bound(
          chunk.entries.begin(), chunk.entries.end(), key,
          [](const ProllyEntry& e, const ProllyKey& k) { return e.key < k; });
      if (it == chunk.entries.end() || it->key != key) return std::optional<Cid>();
      return std::optional<Cid>(it->value);
    }
    // The child opened by the last boundary <= key; keys below every boundary go to
    // the first child.
    size_t i = size_t(std::upper_bound(chunk.boundaries.begin(), chunk.boundaries.end(), key) -
                      chunk.boundaries.begin());
    current = chunk.children[i];
  }
  return fail(too_deep_error());
}

}  // namespace vesk::prolly
