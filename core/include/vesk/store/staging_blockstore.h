// StagingBlockstore: collects the blocks one writer creates in memory and hands them to
// the underlying store in one batch (`flush`, or `flush_with_head` together with the
// head move), so that a commit on a store whose every write is a durable commit costs
// one write for all its blocks. Reads see the staged
// blocks first, then the underlying store. Staged blocks that are never flushed are
// simply dropped; nothing refers to them. Thread-safe (one mutex per operation), though
// a staging store normally serves a single transaction.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk {

class StagingBlockstore final : public Blockstore {
 public:
  explicit StagingBlockstore(std::shared_ptr<Blockstore> base) : base_(std::move(base)) {}

  std::string describe() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<std::optional<Bytes>> get(const Cid& cid) const override;
  // Stages the block; nothing reaches the underlying store before `flush`.
  Status put_trusted(const Cid& cid, const Bytes& bytes) override;
  // Drops a staged copy and deletes the block from the underlying store.
  Status delete_block(const Cid& cid) override;

  // Writes every staged block to the underlying store with one put_many_trusted, in
  // staging order, and empties the stage. On failure the stage is kept.
  [[nodiscard]] Status flush();
  // Writes every staged block and moves `heads` to `new_head` through
  // OpHeadsStore::update_with_blocks (one atomic write where the two stores share a
  // database), and empties the stage. On failure the stage is kept.
  [[nodiscard]] Status flush_with_head(OpHeadsStore& heads, const Cid& new_head,
                                       std::span<const Cid> old_heads);
  size_t staged() const;

 private:
  std::shared_ptr<Blockstore> base_;
  mutable std::mutex mu_;
  std::unordered_map<Cid, Bytes, CidHash> index_;
  std::vector<std::pair<Cid, Bytes>> order_;
};

}  // namespace vesk
