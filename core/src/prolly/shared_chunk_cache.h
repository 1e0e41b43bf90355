// SharedChunkCache: decoded prolly chunks by Cid, kept across reads, for readers that
// look keys up in the same trees again and again (point reads by id). Chunks are
// immutable and addressed by content, so an entry is never stale: one cache serves
// every tree of one block store, at every operation, for every handle pinned to it.
// It must not be shared between stores: a chunk missing from one store would be
// served from another's cache.
//
// Memory is bounded by a byte budget charged with each chunk's decoded size. Entries
// live in two generations of at most half the budget each: new chunks and hits go to
// the young one; when it is full it becomes the old one (the previous old one is
// dropped). Chunks used again survive, chunks not used for a while go. A chunk that
// carries fields beyond the known ones (never written by this system) is not kept.
//
// Thread-safe: any number of threads may read through one cache at once. Its lock is
// held only to find, insert or move an entry, never while a chunk is loaded or decoded.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "vesk/codec/cid.h"
#include "vesk/prolly/chunk_cache_handle.h"
#include "prolly/chunk.h"
#include "prolly/load.h"
#include "vesk/store/blockstore.h"
#include "vesk/codec/error.h"

namespace vesk::prolly {

class SharedChunkCache {
 public:
  // Enough for the node map and embedding sidecar of a few hundred thousand nodes.
  static constexpr size_t kDefaultBudget = size_t(64) << 20;

  explicit SharedChunkCache(size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
  SharedChunkCache(const SharedChunkCache&) = delete;
  SharedChunkCache& operator=(const SharedChunkCache&) = delete;

  // The chunk under `cid`: from the cache, else loaded with load_chunk and kept when it
  // fits. Fails as load_chunk (a failure is not kept). The chunk stays valid for as
  // long as the caller holds the pointer, whatever the cache drops meanwhile.
  [[nodiscard]] Result<std::shared_ptr<const ProllyChunk>> get(const Blockstore& store,
                                                               const Cid& cid);

  // Bytes charged for the chunks held now; never more than the budget.
  size_t charged_bytes() const;
  // The bytes a decoded chunk is charged with.
  static size_t cost_of(const ProllyChunk& chunk);

 private:
  struct Generation {
    ChunkCache chunks;
    size_t bytes = 0;
  };
  // Puts `chunk` into the young generation, turning it old first when it would
  // overflow. REQUIRES: mutex_ held, cost <= budget_ / 2.
  void admit(const Cid& cid, std::shared_ptr<const ProllyChunk> chunk, size_t cost);

  mutable std::mutex mutex_;
  const size_t budget_;
  Generation young_;  // guarded by mutex_
  Generation old_;    // guarded by mutex_
};

}  // namespace vesk::prolly
