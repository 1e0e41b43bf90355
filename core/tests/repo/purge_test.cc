// purge: a node written, updated, linked, embedded and deleted across history is gone
// from every stored block and every operation, while every old operation id still
// loads (through the operation map) and the rest of the graph is untouched.
#include "vesk/repo/purge.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "repo_fixture.h"
#include "vesk/repo/fsck.h"
#include "vesk/repo/history.h"
#include "vesk/repo/op_map.h"

namespace vesk {
namespace {

using test::make_edge;
using test::make_node;

constexpr std::string_view kSecrets[] = {"SECRET-SUMMARY-1", "SECRET-SUMMARY-2",
                                         "SECRET-ADDRESS", "SECRET-EDGE-NOTE", "VECTORBYTES!"};

class PurgeTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    ops_.push_back(repo().op_id());
    secret_ = make_node("Person", {{"addr", Value::text("SECRET-ADDRESS")}}, "SECRET-SUMMARY-1");
    kept_ = make_node("Place", {{"name", Value::text("bath")}}, "bath");
    Transaction tx(repo());
    auto secret_cid = tx.add_node(secret_);
    ASSERT_TRUE(secret_cid.has_value());
    ASSERT_TRUE(tx.add_node(kept_).has_value());
    Edge edge = make_edge(secret_.id, kept_.id, "LIVES_IN");
    edge.props["note"] = Value::text("SECRET-EDGE-NOTE");
    ASSERT_TRUE(tx.add_edge(edge).has_value());
    Embedding e;
    e.model = "m";
    e.dim = 3;
    e.vector = "VECTORBYTES!";
    tx.add_embedding(*secret_cid, "m", e);
    commit(std::move(tx));
    ops_.push_back(repo().op_id());

    Node updated = secret_;
    updated.summary = "SECRET-SUMMARY-2";
    commit_nodes({updated});
    ops_.push_back(repo().op_id());
    commit_nodes({make_node("Thing", {}, "later")});
    ops_.push_back(repo().op_id());
    Transaction removal(repo());
    ASSERT_TRUE(removal.remove_node_and_edges(secret_.id).has_value());
    commit(std::move(removal));
    ops_.push_back(repo().op_id());
  }

  Result<PurgeResult> purge(std::vector<StableId> ids) {
    return purge_nodes(repo(), PurgeRequest{std::move(ids), "ops", "erase ada", "gdpr", 42});
  }

  // No stored block holds any of `texts`.
  void expect_no_block_holds(std::span<const std::string_view> texts) {
    ASSERT_TRUE(blocks_->list_blocks([&](const Cid& cid, uint64_t) -> Status {
      auto bytes = blocks_->get(cid);
      EXPECT_TRUE(bytes.has_value() && bytes->has_value());
      const ByteView view = (*bytes)->view();
      std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
      for (std::string_view secret : texts)
        EXPECT_EQ(text.find(secret), std::string_view::npos) << secret << " in " << cid.to_text();
      return {};
    }));
  }

  Node secret_, kept_;
  std::vector<Cid> ops_;
};

TEST_F(PurgeTest, NoStoredBlockHoldsThePurgedNodeAndEveryOldOperationStillLoads) {
  auto result = purge({secret_.id});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->unknown.empty());
  ASSERT_TRUE(result->op_id);
  EXPECT_GT(result->gc.blocks_removed, 0u);

  expect_no_block_holds(kSecrets);
  auto checked = fsck(*blocks_, *heads_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->ok());

  auto head = ReadonlyRepo::open(blocks_, heads_);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->op_id(), *result->op_id);
  for (const Cid& old : ops_) {
    auto moved = rewritten_operation(*blocks_, head->view(), old);
    ASSERT_TRUE(moved.has_value());
    auto at = ReadonlyRepo::load_at(blocks_, heads_, moved->value_or(old));
    ASSERT_TRUE(at.has_value()) << at.error().text();
    auto gone = at->get_node(secret_.id);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
  }
  // The state after the first commit keeps the other node, without the edge.
  auto first = rewritten_operation(*blocks_, head->view(), ops_[1]);
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto at_first = ReadonlyRepo::load_at(blocks_, heads_, **first);
  ASSERT_TRUE(at_first.has_value());
  auto kept = at_first->get_node(kept_.id);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->summary, "bath");
  // The root operation held nothing of it: same id, not in the map.
  auto root = rewritten_operation(*blocks_, head->view(), ops_[0]);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->has_value());

  auto history = node_history(*blocks_, head->op_id(), secret_.id);
  ASSERT_TRUE(history.has_value()) << history.error().text();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].event, NodeEvent::kPurge);
  EXPECT_EQ((*history)[0].author, "ops");
  EXPECT_EQ((*history)[0].reason, std::optional<std::string>("gdpr"));
  EXPECT_EQ((*history)[0].message, "erase ada");
}

// The views written after a purge carry its operation map, whose entries link to the
// rewritten operations of that time; a second purge of a node those operations hold
// must not leave them reachable through an old view's map.
TEST_F(PurgeTest, ASecondPurgeLeavesNoOldOperationReachable) {
  const Node second = make_node("Person", {}, "SECOND-SECRET-SUMMARY");
  commit_nodes({second});
  const Cid held = repo().op_id();
  ASSERT_TRUE(purge({secret_.id}).has_value());
  auto head = ReadonlyRepo::open(blocks_, heads_);
  ASSERT_TRUE(head.has_value());
  *repo_ = std::move(*head);
  commit_nodes({make_node("Thing", {}, "after the first purge")});
  ASSERT_TRUE(purge({second.id}).has_value());

  const std::string_view second_secret[] = {"SECOND-SECRET"};
  expect_no_block_holds(second_secret);
  auto checked = fsck(*blocks_, *heads_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->ok());
  // Ids held across both purges still land on an operation of the current history.
  auto now = ReadonlyRepo::open(blocks_, heads_);
  ASSERT_TRUE(now.has_value());
  for (const Cid& old : {ops_[1], held}) {
    auto moved = rewritten_operation(*blocks_, now->view(), old);
    ASSERT_TRUE(moved.has_value() && moved->has_value());
    EXPECT_TRUE(ReadonlyRepo::load_at(blocks_, heads_, **moved).has_value());
  }
}

TEST_F(PurgeTest, AnUnknownIdWritesNothing) {
  const auto before = heads_->heads();
  ASSERT_TRUE(before.has_value());
  const std::vector<Cid> heads_before = *before;
  const StableId stranger = StableId::generate();
  auto result = purge({secret_.id, stranger});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->unknown, std::vector<StableId>{stranger});
  EXPECT_FALSE(result->op_id);
  auto after = heads_->heads();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, heads_before);
}

}  // namespace
}  // namespace vesk
