// MemoryBlockstore: blocks in a hash map under one mutex, held for one map access and
// never while hashing. Buffers are shared, never copied. Content dies with the store.
#pragma once

#include <mutex>
#include <unordered_map>

#include "vesk/store/blockstore.h"

namespace vesk {

class MemoryBlockstore final : public Blockstore {
 public:
  std::string describe() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<std::optional<Bytes>> get(const Cid& cid) const override;
  Status put_trusted(const Cid& cid, const Bytes& bytes) override;
  Status delete_block(const Cid& cid) override;
  // Visits a snapshot of the Cids taken under the store's lock.
  Status list_blocks(const std::function<Status(const Cid&, uint64_t)>& visit) const override;

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<Cid, Bytes, CidHash> blocks_;
};

}  // namespace vesk
