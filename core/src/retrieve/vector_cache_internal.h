// What of VectorIndexCache only the making of an index uses (retrieve/vector_index_for.h)
// and no user outside the core sees: the persisted copy each entry's index is read from,
// and the counting of how misses were served.
//
// Thread rules: as VectorIndexCache's.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "retrieve/dense_ann_set.h"
#include "retrieve/dense_worker.h"
#include "retrieve/vector_persist.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {

struct VectorIndexCache::Slot {
  Entry entry;
  std::shared_ptr<const PersistedCopy> copy;  // null: not persisted
};

class VectorCacheInternal {
 public:
  using Slot = VectorIndexCache::Slot;

  // VectorIndexCache::put, with the copy the index is read from.
  static void put(VectorIndexCache& cache, Slot slot) { cache.put_slot(std::move(slot)); }
  // VectorIndexCache::derivation_base, with the entry's copy.
  static std::optional<Slot> derivation_base(const VectorIndexCache& cache,
                                             std::string_view model) {
    return cache.base_slot(model);
  }

  // VectorIndexCache::slot_of and swap_slot (see there).
  static std::optional<Slot> slot_of(const VectorIndexCache& cache, const VectorCacheKey& key) {
    return cache.slot_of(key);
  }
  // The copies the worker wrote lately (see VectorIndexCache::written_).
  static void note_written(VectorIndexCache& cache, const VectorCacheKey& key,
                           std::shared_ptr<const PersistedCopy> copy) {
    cache.note_written(key, std::move(copy));
  }
  static std::shared_ptr<const PersistedCopy> written_copy(const VectorIndexCache& cache,
                                                           const VectorCacheKey& key) {
    return cache.written_copy(key);
  }
  static std::shared_ptr<const PersistedCopy> last_written(const VectorIndexCache& cache,
                                                           std::string_view model) {
    return cache.last_written(model);
  }
  static void note_pending_replacement(VectorIndexCache& cache, const std::string& model,
                                       std::shared_ptr<const PersistedCopy> copy) {
    cache.note_pending_replacement(model, std::move(copy));
  }
  static std::shared_ptr<const PersistedCopy> take_pending_replacement(VectorIndexCache& cache,
                                                                       const std::string& model) {
    return cache.take_pending_replacement(model);
  }
  static bool swap(VectorIndexCache& cache, const VectorIndex* expected, Slot slot) {
    return cache.swap_slot(expected, std::move(slot));
  }
  // VectorIndexCache::post_job (see there).
  static void post(VectorIndexCache& cache, std::string key, std::function<void()> job,
                   std::chrono::milliseconds delay) {
    cache.post_job(std::move(key), std::move(job), delay);
  }

  // Holds `key` as being made by the calling thread for its lifetime (waiting first while
  // another thread makes it).
  class MakingTurn {
   public:
    MakingTurn(VectorIndexCache& cache, VectorCacheKey key) : cache_(cache), key_(std::move(key)) {
      cache_.begin_making(key_);
    }
    ~MakingTurn() { cache_.end_making(key_); }
    MakingTurn(const MakingTurn&) = delete;
    MakingTurn& operator=(const MakingTurn&) = delete;

   private:
    VectorIndexCache& cache_;
    const VectorCacheKey key_;
  };

  // How long the worker's last copy write took (zero before the first).
  static void note_write_time(VectorIndexCache& cache, std::chrono::milliseconds took) {
    cache.last_write_ms_.store(took.count(), std::memory_order_relaxed);
  }
  static std::chrono::milliseconds last_write_time(const VectorIndexCache& cache) {
    return std::chrono::milliseconds(cache.last_write_ms_.load(std::memory_order_relaxed));
  }
  // The cache's approximate indexes; null without background.
  static DenseAnnSet* ann(const VectorIndexCache& cache) { return cache.ann_.get(); }

  static void count_load(VectorIndexCache& cache) { add(cache.loads_); }
  static void count_derivation(VectorIndexCache& cache) { add(cache.derivations_); }
  static void count_full_build(VectorIndexCache& cache) { add(cache.full_builds_); }

 private:
  static void add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace vesk
