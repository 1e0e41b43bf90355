// BlockCache: a bounded in-process cache of blocks, least recently used out first.
//
// A block never changes under its Cid, so a cached block is never stale; the cache
// only saves round trips to the server. The bound is on the bytes held (block bytes
// plus a fixed per-entry allowance for the bookkeeping); a block larger than the whole
// bound is not cached. Buffers are shared, not copied: a block evicted while a reader
// still holds it stays alive for that reader.
//
// Thread-safe: one mutex, held for one lookup or insert.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"

namespace vesk {

class BlockCache {
 public:
  // Bookkeeping counted per entry on top of the block's bytes.
  static constexpr size_t kEntryOverhead = 128;

  explicit BlockCache(size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // The cached block, now the most recently used; nothing when absent.
  std::optional<Bytes> get(const Cid& cid);
  // Caches (or refreshes) the block, evicting the least recently used ones over the bound.
  void put(const Cid& cid, const Bytes& bytes);
  void erase(const Cid& cid);

  size_t bytes_held() const;
  size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::pair<Cid, Bytes>>;
  void drop(Order::iterator it);  // REQUIRES mu_ held

  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<Cid, Order::iterator, CidHash> index_;
  size_t held_ = 0;
};

}  // namespace vesk
