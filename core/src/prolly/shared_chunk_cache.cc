/*
 * Implements the two-generation cache: lookups check young, then old, under the mutex. Misses load
 * outside the lock, and admission rotates the generations when young would pass half the budget.
 */
#include "prolly/shared_chunk_cache.h"

#include <utility>

namespace vesk::prolly {

size_t SharedChunkCache::cost_of(const ProllyChunk& chunk) {
  // The hash-map node and control block around the chunk come to about this much.
  constexpr size_t kEntryOverhead = 96;
  // Capacities are counted rather than sizes because the reserved storage is what the chunk holds.
  return kEntryOverhead + sizeof(ProllyChunk) +
         chunk.entries.capacity() * sizeof(ProllyEntry) +
         chunk.boundaries.capacity() * sizeof(ProllyKey) + chunk.children.capacity() * sizeof(Cid);
}

Result<std::shared_ptr<const ProllyChunk>> SharedChunkCache::get(const Blockstore& store,
                                                                 const Cid& cid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = young_.chunks.find(cid); it != young_.chunks.end()) return it->second;
    // An old hit is promoted: it is taken out of old and charged to young, and that may rotate old
    // away.
    if (auto it = old_.chunks.find(cid); it != old_.chunks.end()) {
      std::shared_ptr<const ProllyChunk> chunk = std::move(it->second);
      old_.chunks.erase(it);
      size_t cost = cost_of(*chunk);
      old_.bytes -= cost;
      admit(cid, chunk, cost);
      return chunk;
    }
  }
  VESK_TRY(loaded, load_chunk(store, cid));
  auto chunk = std::make_shared<const ProllyChunk>(std::move(loaded));
  size_t cost = cost_of(*chunk);
  // Chunks with extra fields, or costing over half the budget, are returned without being kept;
  // the latter could never fit in one generation.
  if (!chunk->extra.empty() || cost > budget_ / 2) return chunk;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have loaded the same chunk meanwhile; keep the first.
  if (auto it = young_.chunks.find(cid); it != young_.chunks.end()) return it->second;
  // When old already holds the chunk, that copy stays and this fresh one is only returned.
  if (!old_.chunks.contains(cid)) admit(cid, chunk, cost);
  return chunk;
}

void SharedChunkCache::admit(const Cid& cid, std::shared_ptr<const ProllyChunk> chunk,
                             size_t cost) {
  if (young_.bytes + cost > budget_ / 2) {
    old_ = std::move(young_);
    young_ = Generation{};
  }
  young_.chunks.emplace(cid, std::move(chunk));
  young_.bytes += cost;
}

size_t SharedChunkCache::charged_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return young_.bytes + old_.bytes;
}

std::shared_ptr<SharedChunkCache> make_shared_chunk_cache() {
  return std::make_shared<SharedChunkCache>();
}

}  // namespace vesk::prolly
