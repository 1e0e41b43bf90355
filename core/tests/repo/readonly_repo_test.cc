/*
 * Tests that ReadonlyRepo handles come from either open, which reads the op-heads store, or
 * load_at, which reads a given operation id. The tests cover an empty store failing with no
 * writes, init followed by open yielding the root operation, a missing operation reporting not
 * found, and a view with several heads resolving to its first. The last two tests check that batch
 * get_nodes answers each position exactly as get_node would, with or without version hints. Most
 * tests use the RepoTest fixture, which has already initialised the stores.
 */
#include "vesk/repo/readonly_repo.h"

#include <gtest/gtest.h>

#include "prolly/build.h"
#include "repo_fixture.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

using test::RepoTest;

// Neither store is initialised here, so open has no head to read; it must fail before putting
// anything, which leaves the blockstore at zero blocks and the heads list empty.
TEST(ReadonlyRepo, OpenOfEmptyStoresFailsAndWritesNothing) {
  auto blocks = std::make_shared<MemoryBlockstore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  auto r = ReadonlyRepo::open(blocks, heads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "repo: repository not initialized (op-heads store is empty)");
  EXPECT_EQ(blocks->size(), 0u);
  EXPECT_TRUE(heads->heads()->empty());
}

TEST_F(RepoTest, InitThenOpenGivesTheRootOperation) {
  size_t blocks_after_init = blocks_->size();
  auto opened = ReadonlyRepo::open(blocks_, heads_);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->op_id(), repo().op_id());
  EXPECT_EQ(blocks_->size(), blocks_after_init);  // one head: nothing written
  EXPECT_EQ(blocks_after_init, 2u);
  // The root operation's view is empty, so there is no head commit: callers get a null pointer and
  // an empty cid, and must check before dereferencing.
  EXPECT_EQ(opened->head_commit(), nullptr);
  EXPECT_FALSE(opened->head_commit_cid().has_value());
  EXPECT_EQ(opened->view(), View{});
  const Operation& root = opened->operation();
  EXPECT_EQ(root.description, "init");
  EXPECT_EQ(root.author, "");
  EXPECT_TRUE(root.parents.empty());
  EXPECT_GT(root.time, 1700000000000000u);  // microseconds, not seconds
}

TEST_F(RepoTest, LoadAtAMissingOperationIsNotFound) {
  // The cid is computed from bytes that were never put, so load_at fails at the store lookup, and
  // the error text carries that cid.
  Cid missing = Cid::of_block(as_bytes("no such operation"));
  auto r = ReadonlyRepo::load_at(blocks_, heads_, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: not found: " + missing.to_text());
  // Decoding checks the stored kind field, so a block of the wrong kind is refused with the kind
  // it actually found.
  auto node = load_node(*blocks_, repo().op_id());  // an operation is not a node
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().text(), "codec: decode: expected _kind='node', got 'operation'");
}

TEST_F(RepoTest, AViewWithSeveralHeadsLoadsTheFirst) {
  commit_nodes({test::make_node("A")});
  Cid first = *repo().head_commit_cid();
  commit_nodes({test::make_node("B")});
  Cid second = *repo().head_commit_cid();
  View view = repo().view();
  // The heads are listed in the reverse of commit order, so the result shows that load_at picks
  // the head by its position in the list, not by which commit is newest.
  view.heads = {second, first};
  auto v = encode_view(view);
  ASSERT_TRUE(blocks_->put(v->cid, v->bytes).has_value());
  Operation op = repo().operation();
  // Only the view link of the current operation is replaced, which gives a new cid; the heads
  // store is not updated, so load_at evidently does not require the operation to be a head.
  op.view = v->cid;
  auto o = encode_operation(op);
  ASSERT_TRUE(blocks_->put(o->cid, o->bytes).has_value());
  auto loaded = ReadonlyRepo::load_at(blocks_, heads_, o->cid);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded->head_commit(), *load_commit(*blocks_, second));
  EXPECT_EQ(loaded->head_commit_cid(), second);
}

TEST_F(RepoTest, GetNodesAnswersAsGetNodeForEveryPosition) {
  std::vector<Node> nodes;
  // Labels cycle through N0, N1 and N2, so nodes share labels.
  for (int i = 0; i < 300; ++i) nodes.push_back(test::make_node("N" + std::to_string(i % 3)));
  commit_nodes(nodes);
  StableId absent = StableId::generate();
  // Any order, repeats and absent ids; enough nodes for a node map of several chunks.
  std::vector<StableId> ids = {nodes[299].id, absent, nodes[0].id, nodes[150].id,
                               nodes[0].id, nodes[7].id};
  // The result has one slot per requested id in request order: repeats are answered each time, and
  // absent ids give an empty slot.
  auto got = repo().get_nodes(ids);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto one = repo().get_node(ids[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*got)[i], *one) << i;
  }
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_EQ((*got)[0]->id, nodes[299].id);
}

TEST_F(RepoTest, GetNodesByKnownVersionsAnswersAsWithout) {
  std::vector<Node> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(test::make_node("N" + std::to_string(i % 3)));
  commit_nodes(nodes);
  const StableId absent = StableId::generate();
  auto version = [&](const Node& n) { return **repo().node_cid(n.id); };
  const Cid missing = Cid::of_block(as_bytes("no such block"));
  // Right versions, none, another node's version, a block that is not there, a block that
  // is not a node, and an absent id with a version: the answer never changes.
  std::vector<StableId> ids = {nodes[0].id, nodes[1].id, nodes[2].id, nodes[3].id,
                               nodes[4].id, absent};
  // Slot by slot: 0 is the right version, 1 has no hint, 2 is node 7's version, 3 is a block never
  // stored, 4 is a commit block, and 5 gives the absent id node 5's version.
  std::vector<std::optional<Cid>> versions = {version(nodes[0]), std::nullopt,
                                              version(nodes[7]), missing,
                                              *repo().head_commit_cid(), version(nodes[5])};
  auto want = repo().get_nodes(ids);
  auto got = repo().get_nodes(ids, nullptr, versions);
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(*got, *want);
  // Even with a real node's cid as its hint, the absent id stays unanswered, so a hint never
  // stands in for the id lookup.
  EXPECT_FALSE((*got)[5].has_value());
}

}  // namespace
}  // namespace vesk
