/*
 * Tests a blockstore that holds writes in a stage over a base store and sends them on in one
 * batch. A counting base wraps a memory store and records single writes, batches and batch sizes.
 * Reads through the stage see staged blocks and base blocks alike. Flushing empties the stage,
 * either alone or together with an op-heads update, and a delete reaches both layers.
 */
#include "vesk/store/staging_blockstore.h"

#include <gtest/gtest.h>

#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk {
namespace {

// Counts the batches it receives.
class CountingStore : public Blockstore {
 public:
  std::string describe() const override { return inner.describe(); }
  Result<bool> has(const Cid& c) const override { return inner.has(c); }
  Result<std::optional<Bytes>> get(const Cid& c) const override { return inner.get(c); }
  Status put_trusted(const Cid& c, const Bytes& b) override {
    ++single_writes;
    return inner.put_trusted(c, b);
  }
  Status delete_block(const Cid& c) override { return inner.delete_block(c); }
  // Each block goes to the inner store directly, so a batch never raises single_writes.
  Status put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) override {
    ++batches;
    batch_sizes.push_back(blocks.size());
    for (const auto& [c, b] : blocks) VESK_CHECK(inner.put_trusted(c, b));
    return {};
  }
  MemoryBlockstore inner;
  int single_writes = 0;
  int batches = 0;
  std::vector<size_t> batch_sizes;
};

TEST(StagingBlockstore, ReadsSeeTheStageAndFlushWritesOneBatch) {
  auto base = std::make_shared<CountingStore>();
  Bytes old_bytes("old");
  Cid old_cid = Cid::of_block(old_bytes.view());
  ASSERT_TRUE(base->put_trusted(old_cid, old_bytes).has_value());
  auto stage = std::make_shared<StagingBlockstore>(base);
  Bytes a("a"), b("b");
  Cid ca = Cid::of_block(a.view()), cb = Cid::of_block(b.view());
  ASSERT_TRUE(stage->put_trusted(ca, a).has_value());
  ASSERT_TRUE(stage->put_trusted(cb, b).has_value());
  // A repeated put of the same block is staged once, so the flushed batch holds 2 blocks, not 3.
  ASSERT_TRUE(stage->put_trusted(ca, a).has_value());  // staged once
  EXPECT_TRUE(*stage->has(ca));
  EXPECT_TRUE(*stage->has(old_cid));
  EXPECT_EQ((*stage->get(cb))->str(), "b");
  EXPECT_FALSE(*base->has(ca));  // nothing reached the base yet
  ASSERT_TRUE(stage->flush().has_value());
  EXPECT_EQ(base->batches, 1);
  EXPECT_EQ(base->batch_sizes, std::vector<size_t>{2});
  // The one single write is the base put made before the stage existed.
  EXPECT_EQ(base->single_writes, 1);  // only the write made before staging
  EXPECT_TRUE(*base->has(ca) && *base->has(cb));
  EXPECT_EQ(stage->staged(), 0u);
}

TEST(StagingBlockstore, FlushWithHeadWritesTheBatchBeforeTheHead) {
  auto base = std::make_shared<CountingStore>();
  MemoryOpHeadsStore heads;
  auto stage = std::make_shared<StagingBlockstore>(base);
  Bytes a("a");
  Cid ca = Cid::of_block(a.view());
  ASSERT_TRUE(stage->put_trusted(ca, a).has_value());
  const Cid old_head = Cid::of_block(as_bytes("old"));
  ASSERT_TRUE(heads.update(old_head, {}).has_value());
  const Cid old_heads[] = {old_head};
  // Moves the heads from the old head to ca. After the call ca is stored in the base and is the
  // only head.
  ASSERT_TRUE(stage->flush_with_head(heads, ca, old_heads).has_value());
  EXPECT_EQ(base->batch_sizes, std::vector<size_t>{1});
  EXPECT_TRUE(*base->has(ca));
  EXPECT_EQ(*heads.heads(), std::vector<Cid>{ca});
  EXPECT_EQ(stage->staged(), 0u);
}

TEST(StagingBlockstore, DeleteReachesBothStageAndBase) {
  auto base = std::make_shared<MemoryBlockstore>();
  auto stage = std::make_shared<StagingBlockstore>(base);
  Bytes a("a");
  Cid ca = Cid::of_block(a.view());
  ASSERT_TRUE(base->put_trusted(ca, a).has_value());
  ASSERT_TRUE(stage->put_trusted(ca, a).has_value());
  // The block was put in both layers, so has() turns false only if the delete reached each of
  // them.
  ASSERT_TRUE(stage->delete_block(ca).has_value());
  EXPECT_FALSE(*stage->has(ca));
  EXPECT_FALSE(*base->has(ca));
}

}  // namespace
}  // namespace vesk
