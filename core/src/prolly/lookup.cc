/*
 * Finds keys in a tree from the root down: an upper_bound over boundaries picks the child, and a
 * lower_bound over leaf entries finds the key. Single lookups share one templated descent whose
 * loader is either load_chunk or the shared cache. Batches recurse, splitting a sorted run of keys
 * among the children so each chunk loads once, and unordered batches sort an index permutation
 * first.
 */
#include "prolly/lookup.h"

#include <algorithm>
#include <memory>

#include "prolly/load.h"

namespace vesk::prolly {

namespace {

// These overloads let descend read a chunk returned by value and one returned by shared pointer
// alike.
const ProllyChunk& deref(const ProllyChunk& chunk) { return chunk; }
const ProllyChunk& deref(const std::shared_ptr<const ProllyChunk>& chunk) { return *chunk; }

// The descent of `lookup`, with `chunk_at(cid)` giving a chunk or a pointer to one.
template <class ChunkAt>
Result<std::optional<Cid>> descend(const Cid& root, const ProllyKey& key, ChunkAt&& chunk_at) {
  Cid current = root;
  for (size_t depth = 0; depth < kMaxTreeHeight; ++depth) {
    VESK_TRY(got, chunk_at(current));
    const ProllyChunk& chunk = deref(got);
    if (chunk.leaf) {
      auto it = std::lower_bound(
          chunk.entries.begin(), chunk.entries.end(), key,
          [](const ProllyEntry& e, const ProllyKey& k) { return e.key < k; });
      // lower_bound gives the first entry not below key; an absent key is a successful empty
      // optional, not an error.
      if (it == chunk.entries.end() || it->key != key) return std::optional<Cid>();
      return std::optional<Cid>(it->value);
    }
    // The child opened by the last boundary <= key; keys below every boundary go to
    // the first child.
    size_t i = size_t(std::upper_bound(chunk.boundaries.begin(), chunk.boundaries.end(), key) -
                      chunk.boundaries.begin());
    // Example with boundaries [10, 20] and three children: key 5 gives i 0, key 10 gives i 1, and
    // key 25 gives i 2, the last child.
    current = chunk.children[i];
  }
  return fail(too_deep_error());
}

}  // namespace

Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root,
                                  const ProllyKey& key) {
  return descend(root, key, [&](const Cid& cid) { return load_chunk(store, cid); });
}

Result<std::optional<Cid>> lookup_cached(const Blockstore& store, const Cid& root,
                                         const ProllyKey& key, SharedChunkCache& cache) {
  return descend(root, key, [&](const Cid& cid) { return cache.get(store, cid); });
}

namespace {

// Looks up keys[first, last) under `cid`, writing their results into `out`.
Status lookup_range(const Blockstore& store, const Cid& cid, std::span<const ProllyKey> keys,
                    size_t first, size_t last, size_t depth,
                    std::vector<std::optional<Cid>>& out) {
  if (depth >= kMaxTreeHeight) return fail(too_deep_error());
  VESK_TRY(chunk, load_chunk(store, cid));
  if (chunk.leaf) {
    // Keys ascend, so each search starts at the previous match; a repeated key finds the same
    // entry again, and a missing one leaves its out slot empty.
    auto it = chunk.entries.begin();
    for (size_t k = first; k < last; ++k) {
      it = std::lower_bound(it, chunk.entries.end(), keys[k],
                            [](const ProllyEntry& e, const ProllyKey& key) { return e.key < key; });
      if (it != chunk.entries.end() && it->key == keys[k]) out[k] = it->value;
    }
    return {};
  }
  // Consecutive keys that go to the same child descend together.
  size_t k = first;
  while (k < last) {
    size_t i = size_t(std::upper_bound(chunk.boundaries.begin(), chunk.boundaries.end(), keys[k]) -
                      chunk.boundaries.begin());
    size_t end = k + 1;
    // Keys below boundary i stay with child i, and past the last boundary every remaining key goes
    // to the last child. Example: boundaries [10, 20] with keys 3, 7, 12, 25 send 3 and 7 to child
    // 0, then 12 to child 1, then 25 to child 2.
    if (i < chunk.boundaries.size()) {
      while (end < last && keys[end] < chunk.boundaries[i]) ++end;
    } else {
      end = last;
    }
    VESK_CHECK(lookup_range(store, chunk.children[i], keys, k, end, depth + 1, out));
    k = end;
  }
  return {};
}

}  // namespace

Result<std::vector<std::optional<Cid>>> lookup_many(const Blockstore& store, const Cid& root,
                                                    std::span<const ProllyKey> keys) {
  std::vector<std::optional<Cid>> out(keys.size());
  // An empty batch loads nothing, not even the root.
  if (keys.empty()) return out;
  VESK_CHECK(lookup_range(store, root, keys, 0, keys.size(), 0, out));
  return out;
}

Result<std::vector<std::optional<Cid>>> lookup_unordered(const Blockstore& store,
                                                         const Cid& root,
                                                         std::span<const ProllyKey> keys) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices keeps each key's position: order[j] is where the j-th smallest key came from,
  // and the last loop puts the answers back there.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<ProllyKey> sorted;
  sorted.reserve(keys.size());
  for (size_t i : order) sorted.push_back(keys[i]);
  VESK_TRY(found, lookup_many(store, root, sorted));
  std::vector<std::optional<Cid>> out(keys.size());
  for (size_t j = 0; j < order.size(); ++j) out[order[j]] = found[j];
  return out;
}

}  // namespace vesk::prolly
