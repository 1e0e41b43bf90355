// copy_repository: every reachable block byte for byte, the heads last, nothing else.
#include <gtest/gtest.h>

#include "vesk/repo/copy.h"
#include "vesk/repo/fsck.h"
#include "repo_fixture.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

// Each test starts with a repository of two operation heads and a pair of empty destination
// stores.
class CopyRepository : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    commit_nodes({test::make_node("Person", {}, "ada"), test::make_node("Place", {}, "bath")});
    // Two heads: a second transaction on the same handle forks the history.
    Transaction fork(repo());
    ASSERT_TRUE(fork.add_node(test::make_node("Memory", {}, "fork")));
    // The fork commits on the handle as it was before the next commit_nodes, so the history splits
    // into two heads.
    ASSERT_TRUE(std::move(fork).commit(test::opts("fork")));
    commit_nodes({test::make_node("Memory", {}, "main")});
    ASSERT_EQ(heads_->heads()->size(), 2u);
  }

  // Fresh, empty destination stores for each test, so nothing there predates the copy.
  std::shared_ptr<MemoryBlockstore> dest_ = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> dest_heads_ = std::make_shared<MemoryOpHeadsStore>();
};

TEST_F(CopyRepository, CopiesReachableBlocksAndHeads) {
  // A block stored directly and linked from nothing; the copy must leave it out.
  const Cid stray = Cid::of_block(as_bytes("unreferenced"));
  ASSERT_TRUE(blocks_->put(stray, Bytes(std::string("unreferenced"))));
  std::vector<uint64_t> reported;
  // The callback records each running block count; returning true lets the copy go on.
  auto copied = copy_repository(*blocks_, *heads_, *dest_, *dest_heads_, [&](const CopyProgress& p) {
    reported.push_back(p.blocks);
    return true;
  });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*dest_heads_->heads(), *heads_->heads());
  EXPECT_EQ(copied->heads, 2u);
  EXPECT_EQ(dest_->size(), copied->blocks);
  EXPECT_FALSE(*dest_->has(stray));
  ASSERT_FALSE(reported.empty());
  // The last progress report carries the final total.
  EXPECT_EQ(reported.back(), copied->blocks);

  uint64_t walked = 0;
  const std::vector<Cid> heads = *heads_->heads();
  for (const Cid& head : heads) {
    auto walk = blocks_->walk(head);
    while (auto step = walk.next()) {
      ASSERT_TRUE(*step);
      auto got = dest_->get((*step)->first);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, (*step)->second);
      ++walked;
    }
  }
  // Walking each head revisits the history the two heads share, so the walk counts at least as
  // many blocks as were copied.
  EXPECT_GE(walked, copied->blocks);  // the heads share their history
  auto check = fsck(*dest_, *dest_heads_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->ok());
  // fsck on the destination checks exactly the copied blocks, so nothing beyond the reachable set
  // was written.
  EXPECT_EQ(check->blocks_checked, copied->blocks);

  // Running it again changes nothing.
  auto again = copy_repository(*blocks_, *heads_, *dest_, *dest_heads_);
  ASSERT_TRUE(again);
  // The second run leaves the block count and the heads as they were.
  EXPECT_EQ(dest_->size(), copied->blocks);
  EXPECT_EQ(*dest_heads_->heads(), *heads_->heads());
}

TEST_F(CopyRepository, MissingBlockFailsBeforeAnyHeadIsWritten) {
  const Cid commit = *repo().head_commit_cid();
  // Deleting the head commit leaves a head whose history cannot be read in full.
  ASSERT_TRUE(blocks_->delete_block(commit));
  auto copied = copy_repository(*blocks_, *heads_, *dest_, *dest_heads_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "store: not found: " + commit.to_text());
  // The heads are written last, so a failed copy leaves the destination with no heads.
  EXPECT_TRUE(dest_heads_->heads()->empty());
}

TEST_F(CopyRepository, ProgressCanStopTheCopy) {
  auto copied = copy_repository(*blocks_, *heads_, *dest_, *dest_heads_,
                                [](const CopyProgress&) { return false; });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "store: io: copy: stopped");
  EXPECT_TRUE(dest_heads_->heads()->empty());
}

}  // namespace
}  // namespace vesk
