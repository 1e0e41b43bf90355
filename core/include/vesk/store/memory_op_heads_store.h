// MemoryOpHeadsStore: the head set in a hash set under one mutex; `heads` copies under
// the lock and sorts outside it, `update` does its insert and removals in one hold.
#pragma once

#include <mutex>
#include <unordered_set>

#include "vesk/store/op_heads_store.h"

namespace vesk {

class MemoryOpHeadsStore final : public OpHeadsStore {
 public:
  std::string describe() const override;
  Result<std::vector<Cid>> heads() const override;
  Status update(const Cid& new_head, std::span<const Cid> old_heads) override;

 private:
  mutable std::mutex mu_;
  std::unordered_set<Cid, CidHash> heads_;
};

}  // namespace vesk
