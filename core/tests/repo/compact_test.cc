// compact: the operations older than `before` give way to one marker holding the state
// at `before`; every kept operation still loads the state it had, every dropped one
// resolves to the marker, and the blocks only the dropped states used are gone.
#include "vesk/repo/compact.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "repo_fixture.h"
#include "vesk/objects/load.h"
#include "vesk/repo/fsck.h"
#include "vesk/repo/history.h"
#include "vesk/repo/op_map.h"

namespace vesk {
namespace {

using test::make_node;

constexpr int kCommits = 10;
constexpr int kBefore = 6;  // compact before the operation of the sixth commit

class CompactTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    ops_.push_back(repo().op_id());
    Node changing = make_node("Note", {}, "version 0 of the note");
    for (int i = 0; i < kCommits; ++i) {
      nodes_.push_back(make_node("Fact", {}, "fact " + std::to_string(i)));
      changing.summary = "version " + std::to_string(i + 1) + " of the note";
      commit_nodes({nodes_.back(), changing});
      ops_.push_back(repo().op_id());
    }
    changing_ = changing.id;
  }

  Result<CompactReport> compact(const Cid& before) {
    return compact_history(repo(), CompactRequest{before, 99});
  }
  ReadonlyRepo head() {
    auto h = ReadonlyRepo::open(blocks_, heads_);
    EXPECT_TRUE(h.has_value());
    return std::move(*h);
  }
  // The summaries of the facts and of the changing note in the state at `op`.
  std::vector<std::string> state_at(const Cid& op) {
    auto at = ReadonlyRepo::load_at(blocks_, heads_, op);
    EXPECT_TRUE(at.has_value()) << at.error().text();
    std::vector<std::string> out;
    std::vector<StableId> ids;
    for (const Node& n : nodes_) ids.push_back(n.id);
    ids.push_back(changing_);
    for (const StableId& id : ids) {
      auto node = at->get_node(id);
      EXPECT_TRUE(node.has_value());
      out.push_back(*node ? (**node).summary.value_or("") : "-");
    }
    return out;
  }

  std::vector<Node> nodes_;
  StableId changing_;
  std::vector<Cid> ops_;
};

TEST_F(CompactTest, KeptOperationsKeepTheirStateAndDroppedOnesResolveToTheMarker) {
  std::vector<std::vector<std::string>> states;
  for (const Cid& op : ops_) states.push_back(state_at(op));

  auto report = compact(ops_[kBefore]);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_FALSE(report->not_in_history);
  ASSERT_TRUE(report->op_id);
  EXPECT_EQ(report->operations_removed, uint64_t(kBefore));
  EXPECT_EQ(report->commits_removed, uint64_t(kBefore - 1));  // the root op made no commit
  EXPECT_GT(report->gc.blocks_removed, 0u);

  ReadonlyRepo now = head();
  EXPECT_EQ(now.op_id(), *report->op_id);
  for (int i = 0; i <= kCommits; ++i) {
    auto moved = rewritten_operation(*blocks_, now.view(), ops_[i]);
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << i;
    auto op = load_operation(*blocks_, **moved);
    ASSERT_TRUE(op.has_value());
    if (i < kBefore) {
      EXPECT_TRUE(is_compaction_marker(*op)) << i;
    } else {
      EXPECT_FALSE(is_compaction_marker(*op)) << i;
      EXPECT_EQ(state_at(**moved), states[i]) << i;
    }
  }
  // The marker holds the state at `before` and is the root of the log.
  auto marker = compaction_marker(*blocks_, now.op_id());
  ASSERT_TRUE(marker.has_value() && marker->has_value());
  EXPECT_TRUE((*marker)->second.parents.empty());
  EXPECT_EQ(state_at((*marker)->first), states[kBefore]);
  auto log = operation_log(*blocks_, now.op_id());
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), size_t(kCommits - kBefore + 3));  // kept, marker, record
  EXPECT_EQ(log->back().op_id, (*marker)->first);
  EXPECT_EQ(log->front().operation.description.rfind("compact: ", 0), 0u);

  // No stored block names a dropped state: the summaries only they held are gone.
  ASSERT_TRUE(blocks_->list_blocks([&](const Cid& cid, uint64_t) -> Status {
    auto bytes = blocks_->get(cid);
    const ByteView view = (*bytes)->view();
    std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
    for (int v = 1; v < kBefore; ++v)
      EXPECT_EQ(text.find("version " + std::to_string(v) + " of"), std::string_view::npos) << v;
    return {};
  }));
  auto checked = fsck(*blocks_, *heads_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->ok());
  auto history = node_history(*blocks_, now.op_id(), changing_);
  ASSERT_TRUE(history.has_value()) << history.error().text();
  EXPECT_EQ(history->size(), size_t(kCommits - kBefore + 1));
}

TEST_F(CompactTest, ASecondCompactionComposesTheMap) {
  ASSERT_TRUE(compact(ops_[3]).has_value());
  *repo_ = head();
  auto kept = rewritten_operation(*blocks_, repo().view(), ops_[8]);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  auto second = compact(**kept);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  ReadonlyRepo now = head();
  for (int i = 0; i <= kCommits; ++i) {
    auto moved = rewritten_operation(*blocks_, now.view(), ops_[i]);
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << i;
    auto op = load_operation(*blocks_, **moved);
    ASSERT_TRUE(op.has_value()) << i << ": " << op.error().text();
    EXPECT_EQ(is_compaction_marker(*op), i < 8) << i;
  }
  auto checked = fsck(*blocks_, *heads_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->ok());
}

TEST_F(CompactTest, NothingOlderOrAStrangerWritesNothing) {
  const Cid head_before = repo().op_id();
  auto at_root = compact(ops_[0]);
  ASSERT_TRUE(at_root.has_value());
  EXPECT_FALSE(at_root->op_id);
  EXPECT_EQ(at_root->operations_removed, 0u);

  auto stranger = compact(Cid::of_block(as_bytes(std::string("not an operation"))));
  ASSERT_TRUE(stranger.has_value());
  EXPECT_TRUE(stranger->not_in_history);
  EXPECT_FALSE(stranger->op_id);
  EXPECT_EQ(head().op_id(), head_before);
}

}  // namespace
}  // namespace vesk
