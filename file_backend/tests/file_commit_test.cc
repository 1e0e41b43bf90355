// Commits on a repository file: every block of a commit and its head move go in one
// durable write, and the result reads back after reopening.
#include <gtest/gtest.h>

#include "file_stores.h"
#include "temp_dir.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"

namespace vesk {
namespace {

// Round 0 uses the saved `id`, and rounds 1 and 2 add nodes with fresh ids, so the final check
// shows that the first commit's node still reads back after two later commits have built on it.
TEST(FileCommit, OneCommitIsOneDurableWrite) {
  testing::TempDir dir;
  auto path = dir.path() / "repo.vesk";
  Cid op;
  StableId id = StableId::generate();
  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores.has_value()) << stores.error().text();
    auto repo = ReadonlyRepo::init(stores->blockstore, stores->op_heads);
    ASSERT_TRUE(repo.has_value()) << repo.error().text();
    for (int round = 0; round < 3; ++round) {
      // The counter is read again for each round, so the difference measures that single commit:
      // all of its node blocks and its head move together must count as exactly 1.
      uint64_t before = stores->blockstore->durable_commits();
      Transaction tx(*repo);
      Node n;
      n.id = round == 0 ? id : StableId::generate();
      n.ntype = "Memory";
      n.props.emplace("round", Value::integer(round));
      ASSERT_TRUE(tx.add_node(n).has_value());
      CommitOptions o;
      o.author = "a";
      o.message = "m";
      // `commit` consumes the transaction and yields the next repo, which replaces `repo` so the
      // next round's transaction builds on this one.
      auto next = std::move(tx).commit(o);
      ASSERT_TRUE(next.has_value()) << next.error().text();
      EXPECT_EQ(stores->blockstore->durable_commits() - before, 1u) << "round " << round;
      repo = std::move(next);
    }
    // The last op id is taken inside the scope; leaving it destroys the stores, and the reopen
    // below cannot succeed until they are released.
    op = repo->op_id();
  }
  auto stores = open_file_stores(path);
  ASSERT_TRUE(stores.has_value());
  auto reopened = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(reopened->op_id(), op);
  auto node = reopened->get_node(id);
  ASSERT_TRUE(node.has_value() && node->has_value());
  // Round 0 stored `round` = 0 on this node, so reading 0 back shows the reopened head still
  // reaches the first commit's data.
  EXPECT_EQ((*node)->props.at("round"), Value::integer(0));
}

}  // namespace
}  // namespace vesk
