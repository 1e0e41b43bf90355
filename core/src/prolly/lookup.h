// Point lookup in a prolly tree: one chunk load per level, from the root down.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"
#include "prolly/shared_chunk_cache.h"

namespace vesk::prolly {

// The Cid stored under `key` in the tree rooted at `root`, or nothing when the key is
// absent. Fails with the chunk-loading errors (store error, not found naming the
// missing chunk, decode error). Thread-safe as far as the store's `get` is.
[[nodiscard]] Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root,
                                                const ProllyKey& key);

// lookup with every chunk read through `cache` (REQUIRES: a cache of `store`): after
// the first reads of a tree, a lookup decodes nothing. Thread-safe as lookup is.
[[nodiscard]] Result<std::optional<Cid>> lookup_cached(const Blockstore& store, const Cid& root,
                                                       const ProllyKey& key,
                                                       SharedChunkCache& cache);

// The same for several keys at once (REQUIRES: ascending; repeats allowed), loading each
// chunk on their paths once: out[i] is what `lookup` gives for keys[i]. Fails with the
// first chunk-loading error met.
[[nodiscard]] Result<std::vector<std::optional<Cid>>> lookup_many(const Blockstore& store,
                                                                  const Cid& root,
                                                                  std::span<const ProllyKey> keys);

// lookup_many for keys in any order: sorts a copy, then puts each answer back at its
// key's position.
[[nodiscard]] Result<std::vector<std::optional<Cid>>> lookup_unordered(
    const Blockstore& store, const Cid& root, std::span<const ProllyKey> keys);

}  // namespace vesk::prolly
