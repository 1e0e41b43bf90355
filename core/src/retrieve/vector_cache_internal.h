// What of VectorIndexCache only the making of an index uses (retrieve/vector_index_for.h)
// and no user outside the core sees: the persisted copy each entry's index is read from,
// and the counting of how misses were served.
//
// Thread rules: as VectorIndexCache's.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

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

  static void count_load(VectorIndexCache& cache) { add(cache.loads_); }
  static void count_derivation(VectorIndexCache& cache) { add(cache.derivations_); }
  static void count_full_build(VectorIndexCache& cache) { add(cache.full_builds_); }

 private:
  static void add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace vesk
