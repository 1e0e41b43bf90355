/*
 * Tests the history queries (operation log, lookup by time, commit diffs, per-node history and
 * revert) against one forked history of known shape and times. HistoryTest::SetUp commits four
 * operations on in-memory stores, each at a fixed offset from the root's time, and then reopens
 * the repo so that its two heads are merged. Every HistoryTest case reads that graph through the
 * fixture's shared blockstore and heads store. The revert cases also inspect the heads store
 * afterwards, so they rely on SetUp leaving the merge operation as the only head. DeepHistoryTest
 * uses the separate RepoTest fixture to follow one node through a node map of several levels.
 */
#include "vesk/repo/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fork_fixture.h"
#include "repo_fixture.h"
#include "vesk/repo/revert.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk {
namespace {

using test::ok;

// Returns the nodes' stable ids in sorted order, so an expected added, removed or updated list can
// name nodes in any order and still compare equal to the sorted lists in a diff.
std::vector<StableId> ids(std::initializer_list<const Node*> nodes) {
  std::vector<StableId> out;
  for (const Node* n : nodes) out.push_back(n->id);
  std::sort(out.begin(), out.end());
  return out;
}

// A short forked history, times relative to the root operation's:
//   op1 (+100) adds a and b, with an embedding for a
//   op2 (+200) updates a and links a -> b
//   op3 (+300) deletes b           \  both on op2: two heads,
//   op4 (+250) adds c              /  merged by `open` into
//   merge (+301)
class HistoryTest : public ::testing::Test {
 protected:
  // root_ is built again here on the fixture's own blocks_ and heads_, replacing the member
  // default, and t0_ is read from it so that every later time is an offset from the root
  // operation.
  void SetUp() override {
    root_ = ok(ReadonlyRepo::init(blocks_, heads_));
    t0_ = root_.operation().time;
    a_ = test::fork_node("Memory", "a one");
    b_ = test::fork_node("Memory", "b");
    c_ = test::fork_node("Person", "c");
    // a2_ is a copy of a_ and so keeps a's stable id: committing it in op2 counts as an update of
    // a, not as a new node.
    a2_ = a_;
    a2_.summary = "a two";
    edge_.id = StableId::generate();
    edge_.src = a_.id;
    edge_.dst = b_.id;
    edge_.etype = "knows";

    op1_ = commit("one", root_, 100, [&](Transaction& tx) {
      Cid a_cid = ok(tx.add_node(a_));
      ok(tx.add_node(b_));
      // The embedding is attached to the content Cid that add_node returned for a; it gives op1
      // embedding state, which RevertToTheEmptyRepository expects to vanish when reverting to the
      // root.
      tx.add_embedding(a_cid, "m", Embedding{"m", Dtype::kF32, 1, std::string(4, '\0')});
    });
    op2_ = commit("two", op1_, 200, [&](Transaction& tx) {
      ok(tx.add_node(a2_));
      ok(tx.add_edge(edge_));
    });
    // op3 and op4 both take op2_ as their base, which leaves two heads; op4 is committed after op3
    // but dated earlier (250 against 300), and OperationAtTime depends on that.
    op3_ = commit("three", op2_, 300, [&](Transaction& tx) { tx.remove_node(b_.id); });
    op4_ = commit("four", op2_, 250, [&](Transaction& tx) { ok(tx.add_node(c_)); });
    // Opening with two heads writes a merge operation; the tests expect its time to be t0_ + 301,
    // one past the later head.
    merged_ = ok(ReadonlyRepo::open(blocks_, heads_));
  }

  // Commits whatever `stage` puts into a transaction on `base`, with a fixed author and the time
  // t0_ + dt, so every operation time in these tests is known exactly.
  ReadonlyRepo commit(const std::string& message, const ReadonlyRepo& base, uint64_t dt,
                      const std::function<void(Transaction&)>& stage) {
    Transaction tx(base);
    stage(tx);
    CommitOptions o;
    o.author = "tester";
    o.message = message;
    o.time = t0_ + dt;
    // commit is called on an rvalue, so the transaction is used up by the commit.
    return ok(std::move(tx).commit(o));
  }

  // Diffs the head commits of two repo handles through the shared blockstore.
  CommitDiff diff(const ReadonlyRepo& from, const ReadonlyRepo& to) {
    return ok(diff_commits(*blocks_, from.head_commit().get(), to.head_commit().get()));
  }

  std::shared_ptr<MemoryBlockstore> blocks_ = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> heads_ = std::make_shared<MemoryOpHeadsStore>();
  uint64_t t0_ = 0;
  Node a_, a2_, b_, c_;
  Edge edge_;
  // Gives root_ a value before SetUp runs, using throwaway stores; SetUp replaces it with a repo
  // on blocks_ and heads_.
  ReadonlyRepo root_ = ok(ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                                             std::make_shared<MemoryOpHeadsStore>()));
  // Placeholders that SetUp overwrites with the handles it commits.
  ReadonlyRepo op1_ = root_, op2_ = root_, op3_ = root_, op4_ = root_, merged_ = root_;
};

// The expected order lists each operation after every operation that has it as a parent; of the
// forked pair, op3 (time +300) comes before op4 (time +250).
TEST_F(HistoryTest, LogListsEveryOperationOnceBeforeItsParents) {
  auto log = ok(operation_log(*blocks_, merged_.op_id()));
  std::vector<Cid> order;
  for (const auto& e : log) order.push_back(e.op_id);
  EXPECT_EQ(order, (std::vector<Cid>{merged_.op_id(), op3_.op_id(), op4_.op_id(), op2_.op_id(),
                                     op1_.op_id(), root_.op_id()}));

  struct Want {
    const ReadonlyRepo* op;
    std::optional<std::string> message;
  };
  // The merge operation carries the fixed message "vesk merge commit", and the root is expected to
  // have no message at all.
  const std::vector<Want> want = {{&merged_, "vesk merge commit"}, {&op3_, "three"},
                                  {&op4_, "four"}, {&op2_, "two"}, {&op1_, "one"},
                                  {&root_, std::nullopt}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].operation, want[i].op->operation());
    EXPECT_EQ(log[i].head_commit, want[i].op->head_commit_cid());
    EXPECT_EQ(log[i].message, want[i].message);
  }

  // The optional third argument caps the number of entries: 2 gives the merge and op3, and 0 gives
  // an empty log rather than an error.
  auto first_two = ok(operation_log(*blocks_, merged_.op_id(), 2));
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[1].op_id, op3_.op_id());
  EXPECT_EQ(ok(operation_log(*blocks_, merged_.op_id(), 0)).size(), 0u);
  // From an older operation only its own ancestry shows.
  EXPECT_EQ(ok(operation_log(*blocks_, op4_.op_id())).size(), 4u);
}

// Each case expects the newest operation dated at or before t0_ + dt. For example, dt 249 gives
// op2 because op4 is only at 250; dt 299 gives op4 because op3 is at 300; any dt from 301 up gives
// the merge.
TEST_F(HistoryTest, OperationAtTime) {
  struct Case {
    uint64_t dt;
    const ReadonlyRepo* want;
  };
  const Case cases[] = {{0, &root_},   {99, &root_},  {100, &op1_},  {249, &op2_},
                        {250, &op4_},  {299, &op4_},  {300, &op3_},  {301, &merged_},
                        {1'000'000, &merged_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dt);
    EXPECT_EQ(ok(operation_at_time(*blocks_, merged_.op_id(), t0_ + c.dt)), c.want->op_id());
  }
  // A time one before the root's time comes before any operation, so the lookup succeeds with
  // nullopt rather than failing.
  EXPECT_EQ(ok(operation_at_time(*blocks_, merged_.op_id(), t0_ - 1)), std::nullopt);
}

// MapChanges is read as {added, removed, updated}. Swapping `from` and `to` swaps added and
// removed while updates stay updates, and equal commits diff to an empty CommitDiff.
TEST_F(HistoryTest, DiffOfCommits) {
  struct Case {
    const char* name;
    const ReadonlyRepo* from;
    const ReadonlyRepo* to;
    MapChanges nodes;
    MapChanges edges;
  };
  const Case cases[] = {
      {"from nothing", &root_, &op1_, {ids({&a_, &b_}), {}, {}}, {}},
      {"to nothing", &op1_, &root_, {{}, ids({&a_, &b_}), {}}, {}},
      {"update and edge", &op1_, &op2_, {{}, {}, ids({&a_})}, {{edge_.id}, {}, {}}},
      {"backwards", &op2_, &op1_, {{}, {}, ids({&a_})}, {{}, {edge_.id}, {}}},
      {"delete", &op2_, &op3_, {{}, ids({&b_}), {}}, {}},
      // The merge takes each side's change: b deleted on one, c added on the other.
      {"merge", &op2_, &merged_, {ids({&c_}), ids({&b_}), {}}, {}},
      {"same", &op3_, &op3_, {}, {}},
      {"both empty", &root_, &root_, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff(*c.from, *c.to), (CommitDiff{c.nodes, c.edges}));
  }
}

// The history runs newest first and lists only the operations that changed the node: a appears in
// op2 (update) and op1 (add), but not in op3, op4 or the merge.
TEST_F(HistoryTest, NodeHistory) {
  auto a = ok(node_history(*blocks_, merged_.op_id(), a_.id));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].op_id, op2_.op_id());
  EXPECT_EQ(a[0].event, NodeEvent::kUpdate);
  EXPECT_EQ(a[0].node, a2_);
  EXPECT_EQ(a[0].message, "two");
  EXPECT_EQ(a[0].author, "tester");
  EXPECT_EQ(a[0].time, t0_ + 200);
  EXPECT_EQ(a[1].op_id, op1_.op_id());
  EXPECT_EQ(a[1].event, NodeEvent::kAdd);
  EXPECT_EQ(a[1].node, a_);

  // b: the delete on one side, which the merge keeps.
  auto b = ok(node_history(*blocks_, merged_.op_id(), b_.id));
  // b's deletion in op3 survives the merge, so its newest entry is a delete with no node.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].op_id, op3_.op_id());
  EXPECT_EQ(b[0].event, NodeEvent::kDelete);
  EXPECT_EQ(b[0].node, std::nullopt);
  EXPECT_EQ(b[1].event, NodeEvent::kAdd);

  // A limit of 1 keeps only the newest entry, and an id that no commit ever held gives an empty
  // history rather than an error.
  EXPECT_EQ(ok(node_history(*blocks_, merged_.op_id(), a_.id, 1)).size(), 1u);
  EXPECT_TRUE(ok(node_history(*blocks_, merged_.op_id(), StableId::generate())).empty());
}

// Reverting merged_ to op1 writes a new commit on top of the merge. The commit's maps equal op1's,
// its only parent is the merge's head commit, and the operation's description combines op1's id
// with the message.
TEST_F(HistoryTest, RevertBringsBackTheMapsAndKeepsHistory) {
  CommitOptions o;
  o.author = "undo";
  o.message = "back to one";
  ReadonlyRepo reverted = ok(revert_to(merged_, op1_.op_id(), o));
  const Commit& now = *reverted.head_commit();
  const Commit& then = *op1_.head_commit();
  EXPECT_EQ(now.nodes, then.nodes);
  EXPECT_EQ(now.edges, then.edges);
  EXPECT_EQ(now.embeddings, then.embeddings);
  EXPECT_EQ(now.indexes, then.indexes);
  EXPECT_EQ(now.parents, std::vector<Cid>{*merged_.head_commit_cid()});
  EXPECT_EQ(reverted.operation().parents, std::vector<Cid>{merged_.op_id()});
  EXPECT_EQ(reverted.operation().description,
            "revert to " + op1_.op_id().to_text() + ": back to one");
  EXPECT_EQ(ok(heads_->heads()), std::vector<Cid>{reverted.op_id()});

  // Seen from the merge, the revert re-adds b, removes c, turns a back into its first version and
  // drops the edge.
  EXPECT_EQ(diff(merged_, reverted),
            (CommitDiff{{ids({&b_}), ids({&c_}), ids({&a_})}, {{}, {edge_.id}, {}}}));
  auto a = ok(node_history(*blocks_, reverted.op_id(), a_.id));
  // The revert is a third entry in a's history: an update whose node is the original a_.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].op_id, reverted.op_id());
  EXPECT_EQ(a[0].event, NodeEvent::kUpdate);
  EXPECT_EQ(a[0].node, a_);
  // Seven entries: the six operations of the fixture plus the revert.
  EXPECT_EQ(ok(operation_log(*blocks_, reverted.op_id())).size(), 7u);
}

TEST_F(HistoryTest, RevertToTheEmptyRepository) {
  CommitOptions o;
  o.author = "undo";
  o.message = "everything";
  // Reverting to the root must give maps equal to the root's. The test expects no embeddings
  // afterwards but expects an index set to be present.
  ReadonlyRepo reverted = ok(revert_to(merged_, root_.op_id(), o));
  EXPECT_EQ(diff(root_, reverted), CommitDiff{});
  EXPECT_EQ(diff(merged_, reverted).nodes.removed, ids({&a_, &c_}));
  EXPECT_FALSE(reverted.head_commit()->embeddings.has_value());
  EXPECT_TRUE(reverted.head_commit()->indexes.has_value());
  // c was added only in op4, so in the reverted history its newest event is a delete.
  auto c = ok(node_history(*blocks_, reverted.op_id(), c_.id));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].event, NodeEvent::kDelete);
}

TEST_F(HistoryTest, RevertFailures) {
  CommitOptions o;
  o.author = "undo";
  // An unknown operation, and a block that is not an operation.
  Cid unknown = Cid::of_block(as_bytes("no such operation"));
  auto missing = revert_to(merged_, unknown, o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(StoreCode::kNotFound));
  // A commit Cid names a block that exists but does not decode as an operation, hence the codec
  // error.
  auto not_op = revert_to(merged_, *op1_.head_commit_cid(), o);
  ASSERT_FALSE(not_op.has_value());
  EXPECT_EQ(not_op.error().kind(), ErrorKind::kCodec);
  // A linearized revert on a handle that is no longer the head: stale, heads untouched.
  o.linearize = true;
  // op2_ is no longer the head, so a linearized revert from it is expected to fail with kStale.
  auto stale = revert_to(op2_, op1_.op_id(), o);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is(RepoCode::kStale));
  // The heads store still holds only the merge operation.
  EXPECT_EQ(ok(heads_->heads()), std::vector<Cid>{merged_.op_id()});
}

// In a node map of several levels, most commits share the subtree that holds a node:
// its versions still come out exactly, whether the commit touched that subtree or not.
class DeepHistoryTest : public test::RepoTest {};

// The node added first, then updated at k = 0, 2 and 4. The odd rounds commit two unrelated nodes,
// which change the map but not the tracked node, so they must not appear; that makes four expected
// versions.
TEST_F(DeepHistoryTest, NodeHistoryInAManyLevelMap) {
  std::vector<Node> many;
  for (int i = 0; i < 3000; ++i) many.push_back(test::make_node("Memory"));
  commit_nodes(many);
  Node tracked = many[1500];
  std::vector<std::pair<Cid, std::optional<std::string>>> want;  // newest last
  // The added version has no summary set by the test, so its expected summary is nullopt.
  want.emplace_back(repo().op_id(), std::nullopt);
  for (int k = 0; k < 6; ++k) {
    if (k % 2 == 0) {
      tracked.summary = "v" + std::to_string(k);
      commit_nodes({tracked});
      want.emplace_back(repo().op_id(), tracked.summary);
    } else {
      commit_nodes({test::make_node("Memory"), test::make_node("Memory")});
    }
  }
  auto versions = ok(node_history(*blocks_, repo().op_id(), tracked.id));
  ASSERT_EQ(versions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // want is oldest first and node_history is newest first, so `want` is read from the back.
    const auto& [op, summary] = want[want.size() - 1 - i];
    SCOPED_TRACE(i);
    EXPECT_EQ(versions[i].op_id, op);
    // Only the oldest version, the one added by the first commit_nodes, is an add.
    EXPECT_EQ(versions[i].event, i + 1 == want.size() ? NodeEvent::kAdd : NodeEvent::kUpdate);
    ASSERT_TRUE(versions[i].node.has_value());
    EXPECT_EQ(versions[i].node->summary, summary);
  }
}

// An operation id that was never stored makes the whole log fail with not found instead of
// returning a partial log.
TEST_F(HistoryTest, MissingOperationFailsTheLog) {
  auto log = operation_log(*blocks_, Cid::of_block(as_bytes("nothing")));
  ASSERT_FALSE(log.has_value());
  EXPECT_TRUE(log.error().is(StoreCode::kNotFound));
}

}  // namespace
}  // namespace vesk
