#include "retrieve/vector_cache.h"

namespace vesk {

VectorCacheKey vector_cache_key(const Commit& head, std::string_view model) {
  return VectorCacheKey{head.nodes, head.embeddings, std::string(model)};
}

std::shared_ptr<const VectorIndex> VectorIndexCache::find(const VectorCacheKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  return nullptr;
}

void VectorIndexCache::put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index) {
  // The evicted indexes are released after the lock is dropped.
  decltype(entries_) evicted;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      evicted.splice(evicted.end(), entries_, it);
      break;
    }
  }
  entries_.emplace_front(std::move(key), std::move(index));
  while (entries_.size() > kMaxEntries) evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::shared_ptr<const VectorIndex>> vector_index_for(VectorIndexCache* cache,
                                                            const Blockstore& store,
                                                            const Commit* head,
                                                            std::string_view model) {
  const bool use_cache = cache != nullptr && head != nullptr && !vector_debug_enabled();
  std::optional<VectorCacheKey> key;
  if (use_cache) {
    key = vector_cache_key(*head, model);
    if (auto hit = cache->find(*key)) return hit;
  }
  VESK_TRY(built, build_vector_index(store, head, model));
  auto index = std::make_shared<const VectorIndex>(std::move(built));
  if (use_cache) cache->put(std::move(*key), index);
  return std::shared_ptr<const VectorIndex>(std::move(index));
}

}  // namespace vesk
