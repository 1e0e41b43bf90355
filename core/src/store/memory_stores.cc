/*
 * In-memory Blockstore and OpHeadsStore, each guarding its container with its own mutex so that
 * calls may come from several threads. Blocks map a Cid to its bytes. Heads are a set of Cids,
 * handed out sorted.
 */
#include <algorithm>

#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk {

std::string MemoryBlockstore::describe() const {
  return "MemoryBlockstore { n_blocks: " + std::to_string(size()) + " }";
}

size_t MemoryBlockstore::size() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

Result<bool> MemoryBlockstore::has(const Cid& cid) const {
  std::lock_guard lock(mu_);
  return blocks_.contains(cid);
}

Result<std::optional<Bytes>> MemoryBlockstore::get(const Cid& cid) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(cid);
  if (it == blocks_.end()) return std::optional<Bytes>();
  // Returns a copy of the stored bytes, made while the lock is held.
  return std::optional<Bytes>(it->second);
}

Status MemoryBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  std::lock_guard lock(mu_);
  // A second put of the same Cid replaces the stored bytes.
  blocks_.insert_or_assign(cid, bytes);
  return {};
}

Status MemoryBlockstore::delete_block(const Cid& cid) {
  std::lock_guard lock(mu_);
  blocks_.erase(cid);
  return {};
}

Status MemoryBlockstore::list_blocks(
    const std::function<Status(const Cid&, uint64_t)>& visit) const {
  // Entries are copied under the lock and visited after it is released, so `visit` may call back
  // into this store without blocking on mu_.
  std::vector<std::pair<Cid, uint64_t>> listed;
  {
    std::lock_guard lock(mu_);
    listed.reserve(blocks_.size());
    for (const auto& [cid, bytes] : blocks_) listed.emplace_back(cid, bytes.size());
  }
  for (const auto& [cid, size] : listed) VESK_CHECK(visit(cid, size));
  return {};
}

std::string MemoryOpHeadsStore::describe() const {
  std::lock_guard lock(mu_);
  return "MemoryOpHeadsStore { n_heads: " + std::to_string(heads_.size()) + " }";
}

Result<std::vector<Cid>> MemoryOpHeadsStore::heads() const {
  std::vector<Cid> out;
  {
    std::lock_guard lock(mu_);
    out.assign(heads_.begin(), heads_.end());
  }
  // Sorting makes the order of heads independent of the set's internal order.
  std::sort(out.begin(), out.end());
  return out;
}

Status MemoryOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  // The insert and the erases happen under one lock, so a reader never sees the new head without
  // the old ones removed.
  std::lock_guard lock(mu_);
  heads_.insert(new_head);
  for (const Cid& old : old_heads) heads_.erase(old);
  return {};
}

}  // namespace vesk
