// fsck: a healthy repository has no problems; each kind of damage is reported with the
// Cid of the damaged block, and the walk goes on past it.
#include "vesk/repo/fsck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "repo_fixture.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/objects/load.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

using test::make_edge;
using test::make_node;

// A DAG-CBOR block of any value, under its own Cid.
Encoded block_of(const Value& v) {
  // encode_value can fail; the failure is recorded and value_or supplies fallback bytes so the
  // helper still returns a block.
  auto bytes = encode_value(v);
  EXPECT_TRUE(bytes.has_value());
  Bytes b(bytes.value_or(""));
  // The Cid is computed over the encoded bytes, so the block is stored under its own hash.
  Cid cid = Cid::of_block(b.view());
  return {b, cid};
}

// A map holding only the `_kind` field, for blocks that name a kind but carry none of its fields.
Value kind_only(const char* kind) {
  Value::Map m;
  m.emplace("_kind", Value::text(kind));
  return Value::map(std::move(m));
}

class FsckTest : public test::RepoTest {
 protected:
  // Two commits with nodes, an edge, an embedding and a removal, so that every kind of
  // block a commit makes is present.
  void SetUp() override {
    RepoTest::SetUp();
    a_ = make_node("Person", {{"name", Value::text("ada")}});
    b_ = make_node("Place", {}, "bath");
    Transaction tx(repo());
    auto a_cid = tx.add_node(a_);
    ASSERT_TRUE(a_cid.has_value());
    a_cid_ = *a_cid;
    ASSERT_TRUE(tx.add_node(b_).has_value());
    ASSERT_TRUE(tx.add_edge(make_edge(a_.id, b_.id, "LIVES_IN")).has_value());
    Embedding e;
    e.model = "m";
    e.dtype = Dtype::kF32;
    e.dim = 2;
    e.vector = std::string(8, '\0');
    // The embedding is keyed by a_'s content Cid from add_node, so an embedding bucket block is
    // made.
    tx.add_embedding(a_cid_, "m", e);
    commit(std::move(tx));
    Transaction tx2(repo());
    // The second commit removes b_, so the history also holds a removal.
    tx2.remove_node(b_.id);
    ASSERT_TRUE(tx2.add_node(make_node("Memory")).has_value());
    commit(std::move(tx2));
  }

  // Runs fsck over the fixture's stores; on failure it records it and returns an empty report so
  // the test can go on.
  FsckReport run() {
    auto report = fsck(*blocks_, *heads_);
    EXPECT_TRUE(report.has_value()) << report.error().text();
    return report.value_or(FsckReport{});
  }

  // Loads the head commit to read the root Cid of its node map.
  Cid node_map_root() {
    auto commit = load_commit(*blocks_, *repo().head_commit_cid());
    EXPECT_TRUE(commit.has_value());
    return commit->nodes;
  }

  Node a_, b_;
  Cid a_cid_;
};

TEST_F(FsckTest, HealthyRepositoryHasNoProblems) {
  FsckReport report = run();
  EXPECT_TRUE(report.ok()) << report.problems.front().cid.to_text() << " "
                           << report.problems.front().message;
  EXPECT_EQ(report.heads, 1u);
  EXPECT_EQ(report.blocks_missing, 0u);
  // Every block a BlockWalk reaches is checked, each once.
  size_t walked = 0;
  // The walk starts from the head operation; the report's count must equal the number of blocks it
  // yields.
  BlockWalk walk(blocks_, repo().op_id());
  while (auto item = walk.next()) {
    ASSERT_TRUE(item->has_value());
    ++walked;
  }
  EXPECT_EQ(report.blocks_checked, walked);
  // Each listed block kind must be counted at least once, which depends on SetUp making every one
  // of them.
  for (const char* kind : {"node", "edge", "commit", "operation", "view", "tree", "index_set",
                           "adjacency_bucket", "incoming_adjacency_bucket", "embedding_bucket"}) {
    EXPECT_GT(report.kinds[kind], 0u) << kind;
  }
}

TEST_F(FsckTest, EachDamageIsReportedWithItsCid) {
  // A node with different content encodes to different bytes under a different Cid.
  auto other_node = encode_node(make_node("Person", {{"name", Value::text("eve")}}));
  ASSERT_TRUE(other_node.has_value());
  Encoded gizmo = block_of(kind_only("gizmo"));

  struct Case {
    const char* name;
    // Damages the store; returns the damaged block's Cid.
    std::function<Cid()> damage;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"node bytes swapped for another node's",
       [&] {
         // Writes the other node's bytes under a_'s Cid, so the stored bytes no longer hash to
         // their key; the expected message names the Cid they do hash to.
         EXPECT_TRUE(blocks_->put_trusted(a_cid_, other_node->bytes).has_value());
         return a_cid_;
       },
       "hash mismatch: bytes hash to " + other_node->cid.to_text()},
      {"tree chunk replaced by undecodable bytes",
       [&] {
         Cid root = node_map_root();
         // Replaces the node map's root with bytes that fail to decode.
         EXPECT_TRUE(blocks_->put_trusted(root, Bytes(std::string("\xa1\x61"))).has_value());
         return root;
       },
       "undecodable: codec: decode: "},
      {"node block deleted",
       [&] {
         // The node's Cid is still linked from the node map, so the report names the missing block
         // and where it was linked from.
         EXPECT_TRUE(blocks_->delete_block(a_cid_).has_value());
         return a_cid_;
       },
       "missing block, linked from "},
      {"block of an unknown kind",
       [&] {
         // Under a wrong Cid the hash mismatch is what gets reported, not the unknown kind.
         EXPECT_TRUE(blocks_->put_trusted(a_cid_, gizmo.bytes).has_value());
         return a_cid_;
       },
       "hash mismatch"},
      {"node bytes that are a valid edge",
       [&] {
         auto edge = encode_edge(make_edge(a_.id, b_.id, "X"));
         EXPECT_TRUE(edge.has_value());
         EXPECT_TRUE(blocks_->put_trusted(a_cid_, edge->bytes).has_value());
         return a_cid_;
       },
       "hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the healthy repository for each case.
    blocks_ = std::make_shared<MemoryBlockstore>();
    heads_ = std::make_shared<MemoryOpHeadsStore>();
    SetUp();
    Cid damaged = c.damage();
    FsckReport report = run();
    ASSERT_FALSE(report.ok());
    auto hit = std::find_if(report.problems.begin(), report.problems.end(),
                            [&](const FsckProblem& p) {
                              // A problem counts only if it names the damaged Cid and its message
                              // starts with the expected text.
                              return p.cid == damaged && p.message.starts_with(c.message_start);
                            });
    EXPECT_NE(hit, report.problems.end()) << report.problems.front().message;
    // Every reported problem must name the damaged block: the damage is not reported a second time
    // against the blocks that link to it.
    for (const FsckProblem& p : report.problems) {
      EXPECT_EQ(p.cid, damaged) << p.message;
    }
  }
}

TEST_F(FsckTest, UnknownKindAndWrongLayoutAreReported) {
  // Stored under their own Cids (so the hash matches) and linked from nowhere, these
  // are checked one by one.
  struct Case {
    Encoded block;
    std::string message_start;
  };
  // An unknown kind, a node kind without its fields, and a list that has no `_kind` at all.
  for (const Case& c : {Case{block_of(kind_only("gizmo")), "unknown _kind 'gizmo'"},
                        Case{block_of(kind_only("node")), "node: codec: decode: missing field"},
                        Case{block_of(Value::list({Value::integer(1)})), "no _kind"}}) {
    FsckReport report;
    // fsck_block checks one block from its Cid and bytes alone, with no store involved.
    fsck_block(c.block.cid, c.block.bytes.view(), report);
    ASSERT_EQ(report.problems.size(), 1u) << c.message_start;
    EXPECT_EQ(report.problems[0].cid, c.block.cid);
    // rfind from position 0 returning 0 means the message starts with the expected text.
    EXPECT_EQ(report.problems[0].message.rfind(c.message_start, 0), 0u)
        << report.problems[0].message;
  }
}

TEST_F(FsckTest, MissingHeadAndSeveralHeads) {
  Transaction fork(repo());
  ASSERT_TRUE(fork.add_node(make_node("Memory")).has_value());
  Transaction fork2(repo());
  ASSERT_TRUE(fork2.add_node(make_node("Memory")).has_value());
  // Both transactions were opened on the same handle, so committing both leaves two operation
  // heads.
  ASSERT_TRUE(std::move(fork).commit(test::opts()).has_value());
  auto second = std::move(fork2).commit(test::opts());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(run().heads, 2u);
  EXPECT_TRUE(run().ok());

  // Deletes the second head's operation block.
  ASSERT_TRUE(blocks_->delete_block(second->op_id()).has_value());
  FsckReport report = run();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].cid, second->op_id());
  // The message is just "missing block", with no "linked from": a head is read from the heads
  // store, not linked from a block.
  EXPECT_EQ(report.problems[0].message, "missing block");
}

}  // namespace
}  // namespace vesk
