#include "vesk/retrieve/vector_cache.h"

#include "retrieve/vector_derive.h"

namespace vesk {

VectorCacheKey vector_cache_key(const Commit& head, std::string_view model) {
  return VectorCacheKey{head.nodes, head.embeddings, std::string(model)};
}

std::shared_ptr<const VectorIndex> VectorIndexCache::find(const VectorCacheKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().index;
    }
  }
  return nullptr;
}

std::optional<VectorIndexCache::Entry> VectorIndexCache::derivation_base(
    std::string_view model) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.origin && e.key.model == model) return e;
  return std::nullopt;
}

void VectorIndexCache::put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index,
                           std::shared_ptr<const VectorIndexOrigin> origin) {
  // The evicted indexes are released after the lock is dropped.
  decltype(entries_) evicted;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      evicted.splice(evicted.end(), entries_, it);
      break;
    }
  }
  entries_.push_front(Entry{std::move(key), std::move(index), std::move(origin)});
  while (entries_.size() > kMaxEntries) evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::shared_ptr<const VectorIndex>> vector_index_for(VectorIndexCache* cache,
                                                            const Blockstore& store,
                                                            const Commit* head,
                                                            std::string_view model,
                                                            std::optional<bool> debug_setting) {
  const bool debug = debug_setting ? *debug_setting : vector_debug_enabled();
  if (cache == nullptr || head == nullptr || debug) {
    VESK_TRY(built, build_vector_index(store, head, model, nullptr, kSegmentBits, debug));
    return std::make_shared<const VectorIndex>(std::move(built));
  }
  VectorCacheKey key = vector_cache_key(*head, model);
  if (auto hit = cache->find(key)) return hit;
  // Stores a new index with what a later derivation needs, and hands it out.
  auto keep = [&](VectorIndex built, VectorIndexOrigin origin) {
    auto index = std::make_shared<const VectorIndex>(std::move(built));
    cache->put(std::move(key), index, std::make_shared<const VectorIndexOrigin>(std::move(origin)));
    return std::shared_ptr<const VectorIndex>(std::move(index));
  };
  if (auto base = cache->derivation_base(model)) {
    auto derived = derive_vector_index(store, *base->index, *base->origin, base->key.nodes,
                                       base->key.embeddings, *head);
    if (derived) {
      cache->count_derivation();
      return keep(std::move(derived->index), std::move(derived->origin));
    }
  }
  VectorIndexOrigin origin;
  VESK_TRY(built, build_vector_index(store, head, model, &origin, cache->segment_bits(), debug));
  cache->count_full_build();
  return keep(std::move(built), std::move(origin));
}

}  // namespace vesk
