// Lanes restricted to the nodes a search's filters allow, and the filter index that
// tells which nodes those are.
#include "retrieve/scoped_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "retrieve/filter_index.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

std::vector<LaneHit> only(std::vector<LaneHit> hits, const std::vector<StableId>& allowed, size_t k) {
  std::erase_if(hits, [&](const LaneHit& h) {
    return !std::binary_search(allowed.begin(), allowed.end(), h.id);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Scores are compared by their bit patterns, not with `==`. So 0 and -0 count as different, and a
// NaN matches only the same NaN bits. This is what "bit for bit" means in the test below.
bool same(const std::vector<LaneHit>& a, const std::vector<LaneHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || std::bit_cast<uint32_t>(a[i].score) != std::bit_cast<uint32_t>(b[i].score))
      return false;
  return true;
}

// 200 random rows go into both a vector index and a sparse index. Each case then checks one scope
// and one k against the filtered full ranking.
TEST(ScopedLanes, EqualTheFilteredFullLanesBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  VectorIndex index;
  index.model = "m";
  SparseIndex sparse;
  sparse.vocab_id = "v";
  for (int n = 1; n <= 200; ++n) {
    std::vector<float> v(7);
    for (float& x : v) x = normal(rng);
    ASSERT_TRUE(index.insert(sid(uint8_t(n)), f32_embedding("m", v)));
    // Every node carries term 9 with weight 0.5. Query term 9 (weight 0.25) therefore gives every
    // row a score, so node 3, for example, scores w*1 + 0.5*0.25 from terms 0 and 9.
    sparse.insert(sid(uint8_t(n)), SparseEmbedding{{uint32_t(n % 3), 9}, {normal(rng), 0.5f}, "v"});
  }
  sparse.finish();
  std::vector<float> q(7);
  for (float& x : q) x = normal(rng);
  const SparseEmbedding sq{{0, 1, 9}, {1.0f, 2.0f, 0.25f}, "v"};
  struct Case {
    std::vector<int> allowed;
    size_t k;
  };
  std::vector<int> every_third, all;
  for (int n = 1; n <= 200; ++n) {
    if (n % 3 == 0) every_third.push_back(n);
    all.push_back(n);
  }
  // The cases cover an empty scope, a single id, k below and above the scope size, every third
  // row, all rows with k above 200, and ids 201 and 250, which have no rows and so must give no
  // hits.
  const std::vector<Case> cases = {
      {{}, 5}, {{7}, 5}, {{3, 9, 150, 199}, 2}, {{3, 9, 150, 199}, 10},
      {every_third, 10}, {all, 256}, {{201, 250}, 5},  // ids without rows
  };
  for (const auto& c : cases) {
    std::vector<StableId> allowed;
    for (int n : c.allowed) allowed.push_back(sid(uint8_t(n)));
    // k = 1000 exceeds the 200 rows, so the full ranking holds every node before `only` filters
    // it.
    auto full = vector_search(index, q, 1000);
    ASSERT_TRUE(full.has_value());
    auto within = vector_search_within(index, q, c.k, allowed);
    ASSERT_TRUE(within.has_value());
    EXPECT_TRUE(same(*within, only(*full, allowed, c.k))) << c.allowed.size() << " / " << c.k;
    EXPECT_TRUE(same(sparse_search_within(sparse, sq, c.k, allowed),
                     only(sparse_search(sparse, sq, 1000), allowed, c.k)))
        << c.allowed.size() << " / " << c.k;
  }
  // A 3-dim query against the 7-dim index is an error, not an empty result, even when the scope is
  // non-empty.
  auto bad = vector_search_within(index, std::vector<float>(3, 1.0f), 5, {sid(1)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "repo: vector dim mismatch: index dim is 7, query dim is 3");
}

// Filter keys treat 0.0 and -0.0 as equal, and NaNs with different payloads as equal. They keep
// the integer 1 apart from the float 1.0, -1 apart from UINT64_MAX, "" apart from null, and true
// apart from 1.
TEST(FilterIndex, KeysFollowFilterEquality) {
  struct Case {
    Value a;
    Value b;
    bool same;
  };
  const std::vector<Case> cases = {
      {Value::floating(0.0), Value::floating(-0.0), true},
      {Value::floating(std::nan("1")), Value::floating(std::nan("2")), true},
      {Value::integer(1), Value::floating(1.0), false},
      {Value::integer(-1), Value::integer(Int128(UINT64_MAX)), false},
      {Value::text("a"), Value::text("a"), true},
      {Value::text(""), Value::null(), false},
      {Value::boolean(true), Value::integer(1), false},
  };
  for (const auto& c : cases) {
    auto a = prop_filter_key("k", c.a), b = prop_filter_key("k", c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same) << int(c.a.kind()) << " " << int(c.b.kind());
  }
  // A list value has no key. The name and value are joined so that "a"+"bc" and "ab"+"c" do not
  // collide.
  EXPECT_FALSE(prop_filter_key("k", Value::list({})));
  EXPECT_NE(prop_filter_key("a", Value::text("bc")), prop_filter_key("ab", Value::text("c")));
}

class FilterIndexTest : public RepoTest {
 protected:
  // Builds a fresh index from the head commit's nodes, to compare against the cached one. On
  // failure it records the failure and returns an empty index.
  NodeFilterIndex built() {
    auto b = build_filter_index(*repo().blockstore(), repo().head_commit()->nodes);
    EXPECT_TRUE(b.has_value());
    return b ? *b : NodeFilterIndex{};
  }
  std::shared_ptr<const NodeFilterIndex> cached() {
    auto c = filter_index_for(*repo().blockstore(), repo().head_commit().get());
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // A failed `matching_ids` also yields an empty vector here, so the test at 143 calls
  // `matching_ids` directly to tell failure apart from no match.
  std::vector<int> matching(const std::optional<std::string>& label,
                            const std::vector<std::pair<std::string, Value>>& eq) {
    auto ids = matching_ids(*cached(), label, eq);
    std::vector<int> out;
    if (ids)
      for (const auto& id : *ids) out.push_back(num(id));
    return out;
  }
};

TEST_F(FilterIndexTest, AnswersAndFollowsCommits) {
  commit_nodes({numbered(1, "A", {{"u", Value::text("x")}, {"r", Value::integer(1)}}),
                numbered(2, "A", {{"u", Value::text("y")}, {"r", Value::integer(1)}}),
                numbered(3, "B", {{"u", Value::text("x")}, {"r", Value::integer(2)}})});
  EXPECT_EQ(*cached(), built());
  EXPECT_EQ(matching("A", {}), (std::vector<int>{1, 2}));
  // A nullopt label matches any label.
  EXPECT_EQ(matching(std::nullopt, {{"u", Value::text("x")}}), (std::vector<int>{1, 3}));
  EXPECT_EQ(matching("A", {{"u", Value::text("x")}, {"r", Value::integer(1)}}), (std::vector<int>{1}));
  EXPECT_EQ(matching("C", {}), (std::vector<int>{}));
  EXPECT_FALSE(matching_ids(*cached(), std::nullopt, {{"u", Value::list({})}}));
  // A later commit is derived from the cached index and equals a build: from a copy
  // while a reader holds the previous index (which stays as it was), in place when only
  // the cache holds it.
  std::shared_ptr<const NodeFilterIndex> held = cached();
  const NodeFilterIndex held_copy = *held;
  Transaction tx(repo());
  // Node 2 is replaced by a B with u = "x", node 4 is new, and node 1 goes away. So u = "x" now
  // matches 2 and 3.
  ASSERT_TRUE(tx.add_node(numbered(2, "B", {{"u", Value::text("x")}})));
  ASSERT_TRUE(tx.add_node(numbered(4, "A", {{"r", Value::integer(1)}})));
  tx.remove_node(sid(1));
  commit(std::move(tx));
  EXPECT_EQ(*cached(), built());
  EXPECT_EQ(*held, held_copy);
  EXPECT_EQ(matching(std::nullopt, {{"u", Value::text("x")}}), (std::vector<int>{2, 3}));
  // Dropping the reader's reference leaves the cache as the only holder, so the next commit takes
  // the in-place path.
  held.reset();
  Transaction again(repo());
  // Node 3 turns to u = "y", leaving only node 2 with "x".
  ASSERT_TRUE(again.add_node(numbered(3, "A", {{"u", Value::text("y")}})));
  commit(std::move(again));
  EXPECT_EQ(*cached(), built());
  EXPECT_EQ(matching(std::nullopt, {{"u", Value::text("x")}}), (std::vector<int>{2}));
}

// Against query {1,0}, nodes 1–38 ({1,1}) all outrank 39–40 ({0.1,1}). Unscoped (kRetrieve), the
// top 5 of the lane are all user "a", and the where-filter then empties them. Scoped (kSearch),
// the lane ranks only user "b" nodes, so 39 and 40 come back.
TEST_F(FilterIndexTest, ScopedRetrievalRanksWithinTheScope) {
  // Many nodes of user "a" close to the query, two of user "b" far from it.
  Transaction tx(repo());
  for (int n = 1; n <= 40; ++n) {
    auto cid = tx.add_node(numbered(uint8_t(n), "M", {{"user", Value::text(n <= 38 ? "a" : "b")}}));
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "m", f32_embedding("m", {n <= 38 ? 1.0f : 0.1f, 1.0f}));
  }
  commit(std::move(tx));
  for (bool scoped : {false, true}) {
    Retriever r(repo());
    r.vector_query = VectorQuery{"m", {1.0f, 0.0f}};
    r.where_eq = {"user", Value::text("b")};
    r.lane_top_k = 5;
    r.preset = scoped ? RetrievalPreset::kSearch : RetrievalPreset::kRetrieve;
    auto got = execute(std::move(r));
    ASSERT_TRUE(got.has_value());
    std::vector<int> ids;
    for (const auto& item : got->items) ids.push_back(num(item.node.id));
    const std::vector<int> want = scoped ? std::vector<int>{39, 40} : std::vector<int>{};
    EXPECT_EQ(ids, want) << scoped;
  }
}

}  // namespace
}  // namespace vesk
