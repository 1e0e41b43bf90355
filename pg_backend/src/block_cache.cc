/*
 * Pairs a recency list of (Cid, bytes) with a hash index into it: get moves a hit to the front,
 * put adds at the front and trims from the back, and drop keeps list, index and held_ in step.
 */
#include "block_cache.h"

namespace vesk {

std::optional<Bytes> BlockCache::get(const Cid& cid) {
  std::lock_guard lock(mu_);
  auto it = index_.find(cid);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void BlockCache::put(const Cid& cid, const Bytes& bytes) {
  const size_t cost = bytes.size() + kEntryOverhead;
  // Checked before locking, since such a block could never fit under the bound.
  if (cost > capacity_) return;
  std::lock_guard lock(mu_);
  // Dropping the old entry first keeps held_ from counting a refreshed block twice.
  if (auto it = index_.find(cid); it != index_.end()) drop(it->second);
  order_.emplace_front(cid, bytes);
  index_.emplace(cid, order_.begin());
  held_ += cost;
  while (held_ > capacity_) drop(std::prev(order_.end()));
}

void BlockCache::erase(const Cid& cid) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(cid); it != index_.end()) drop(it->second);
}

size_t BlockCache::bytes_held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void BlockCache::drop(Order::iterator it) {
  held_ -= it->second.size() + kEntryOverhead;
  index_.erase(it->first);
  order_.erase(it);
}

}  // namespace vesk
