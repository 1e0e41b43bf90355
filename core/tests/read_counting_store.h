// A memory block store for tests that counts its reads and can hide blocks, so a test
// can state how much of a tree an operation reads and how it fails on a missing block.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vesk/store/memory_blockstore.h"

namespace vesk::test {

class ReadCountingStore final : public Blockstore {
 public:
  std::string describe() const override { return "ReadCountingStore"; }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  // Counts every call; a hidden block reads as absent.
  Result<std::optional<Bytes>> get(const Cid& cid) const override {
    ++gets;
    if (hidden.contains(cid)) return std::optional<Bytes>();
    return inner_.get(cid);
  }
  Status put_trusted(const Cid& cid, const Bytes& bytes) override {
    return inner_.put_trusted(cid, bytes);
  }
  Status delete_block(const Cid& cid) override { return inner_.delete_block(cid); }

  mutable size_t gets = 0;
  std::set<Cid> hidden;

 private:
  MemoryBlockstore inner_;
};

}  // namespace vesk::test
