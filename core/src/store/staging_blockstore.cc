/*
 * Buffers new blocks in memory over a base Blockstore. Reads look in the staged blocks first and
 * fall back to the base. index_ answers lookups and order_ keeps first-put order. flush and
 * flush_with_head hand order_ to the base in that order and clear both containers only when the
 * hand-off succeeds.
 */
#include "vesk/store/staging_blockstore.h"

namespace vesk {

std::string StagingBlockstore::describe() const {
  return "StagingBlockstore { staged: " + std::to_string(staged()) + ", base: " +
         base_->describe() + " }";
}

size_t StagingBlockstore::staged() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

Result<bool> StagingBlockstore::has(const Cid& cid) const {
  {
    std::lock_guard lock(mu_);
    if (index_.contains(cid)) return true;
  }
  return base_->has(cid);
}

Result<std::optional<Bytes>> StagingBlockstore::get(const Cid& cid) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(cid); it != index_.end()) return std::optional<Bytes>(it->second);
  }
  return base_->get(cid);
}

Status StagingBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  std::lock_guard lock(mu_);
  // Only the first put of a Cid is staged; a later put of the same Cid neither replaces its bytes
  // nor adds a second entry to order_.
  if (index_.emplace(cid, bytes).second) order_.emplace_back(cid, bytes);
  return {};
}

Status StagingBlockstore::delete_block(const Cid& cid) {
  {
    std::lock_guard lock(mu_);
    // The block is removed from the staged blocks and from the base, so it is gone from both
    // layers.
    if (index_.erase(cid) > 0)
      std::erase_if(order_, [&](const auto& p) { return p.first == cid; });
  }
  return base_->delete_block(cid);
}

Status StagingBlockstore::flush() {
  std::lock_guard lock(mu_);
  // On failure VESK_CHECK returns before the clears, so the staged blocks stay for a retry.
  // Holding the lock throughout keeps a concurrent put from landing between the write and the
  // clear and being lost.
  VESK_CHECK(base_->put_many_trusted(order_));
  order_.clear();
  index_.clear();
  return {};
}

Status StagingBlockstore::flush_with_head(OpHeadsStore& heads, const Cid& new_head,
                                          std::span<const Cid> old_heads) {
  std::lock_guard lock(mu_);
  // The heads move only after the staged blocks reach the base (update_with_blocks), under the
  // same lock and with the same keep-on-failure rule as flush.
  VESK_CHECK(heads.update_with_blocks(*base_, order_, new_head, old_heads));
  order_.clear();
  index_.clear();
  return {};
}

}  // namespace vesk
