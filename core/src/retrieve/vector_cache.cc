#include "vesk/retrieve/vector_cache.h"

#include <iterator>
#include <utility>

#include "retrieve/vector_cache_internal.h"

namespace vesk {

VectorCacheKey vector_cache_key(const Commit& head, std::string_view model) {
  return VectorCacheKey{head.nodes, head.embeddings, std::string(model)};
}

VectorIndexCache::VectorIndexCache(unsigned segment_bits) : segment_bits_(segment_bits) {}

VectorIndexCache::~VectorIndexCache() = default;

std::shared_ptr<const VectorIndex> VectorIndexCache::find(const VectorCacheKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == key) {
      slots_.splice(slots_.begin(), slots_, it);
      return slots_.front().entry.index;
    }
  }
  return nullptr;
}

std::optional<VectorIndexCache::Slot> VectorIndexCache::base_slot(std::string_view model) const {
  std::lock_guard lock(mu_);
  for (const auto& s : slots_)
    if (s.entry.origin && s.entry.key.model == model) return s;
  return std::nullopt;
}

std::optional<VectorIndexCache::Entry> VectorIndexCache::derivation_base(
    std::string_view model) const {
  auto slot = base_slot(model);
  if (!slot) return std::nullopt;
  return std::move(slot->entry);
}

void VectorIndexCache::erase(const VectorCacheKey& key) {
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == key) {
      evicted.splice(evicted.end(), slots_, it);
      return;
    }
  }
}

void VectorIndexCache::clear() {
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  evicted.swap(slots_);
}

void VectorIndexCache::put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index,
                           std::shared_ptr<const VectorIndexOrigin> origin) {
  put_slot(Slot{Entry{std::move(key), std::move(index), std::move(origin)}, nullptr});
}

void VectorIndexCache::put_slot(Slot slot) {
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == slot.entry.key) {
      evicted.splice(evicted.end(), slots_, it);
      break;
    }
  }
  slots_.push_front(std::move(slot));
  while (slots_.size() > kMaxEntries)
    evicted.splice(evicted.end(), slots_, std::prev(slots_.end()));
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vesk
