// The graph stages as the retriever runs them: hop-wise expansion over the commit's
// adjacency indexes, personalised PageRank over a provider's edges, and community
// expansion of the fused list.
#include "retrieve/graph_stages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::make_edge;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

using Scored = std::vector<std::pair<int, float>>;

Scored scored(const RetrievalResult& r) {
  Scored out;
  for (const auto& item : r.items) out.emplace_back(num(item.node.id), item.score);
  return out;
}

Value name(const char* s) { return Value::text(s); }

GraphSettings hops(uint64_t n, EdgeDirection direction = EdgeDirection::kOut) {
  GraphSettings g;
  g.hops = n;
  g.max_frontier = 100;
  g.decay = 0.5f;
  g.direction = direction;
  g.max_added = 100;
  return g;
}

class GraphTest : public RepoTest {
 protected:
  // Commits nodes 1..n of type "N" (name "n<i>") and the given edges of type "e".
  void commit_graph(int n, const std::vector<std::pair<int, int>>& edges,
                    const std::map<int, std::string>& types = {}) {
    Transaction tx(repo());
    for (int i = 1; i <= n; ++i) {
      auto t = types.find(i);
      std::string name_text = "n" + std::to_string(i);
      ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), t == types.end() ? "N" : t->second,
                                       {{"name", Value::text(name_text)}})));
    }
    for (auto [a, b] : edges)
      ASSERT_TRUE(tx.add_edge(make_edge(sid(uint8_t(a)), sid(uint8_t(b)), "e")));
    commit(std::move(tx));
  }
  // A retrieval whose only candidate is node `seed` (score 1.0), expanded by `g`.
  Retriever from(int seed, GraphSettings g) {
    Retriever r(repo());
    r.where_eq = {"name", Value::text("n" + std::to_string(seed))};
    r.graph_expand = std::move(g);
    return r;
  }
  RetrievalResult run(Retriever r) {
    auto got = execute(std::move(r));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? std::move(*got) : RetrievalResult{};
  }
};

TEST_F(GraphTest, HopsAlongAChain) {
  commit_graph(3, {{1, 2}, {2, 3}, {3, 1}});
  RetrievalResult got = run(from(1, hops(3)));
  EXPECT_EQ(scored(got), (Scored{{1, 1.0f}, {2, 0.5f}, {3, 0.25f}}));
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_TRUE(got.items[0].contributions.empty());
  EXPECT_EQ(got.items[2].contributions, (std::vector<LaneContribution>{{kLaneGraph, 0.25f}}));

  EXPECT_EQ(scored(run(from(3, hops(2, EdgeDirection::kIn)))),
            (Scored{{3, 1.0f}, {2, 0.5f}, {1, 0.25f}}));
  EXPECT_EQ(scored(run(from(2, hops(1, EdgeDirection::kBoth)))),
            (Scored{{2, 1.0f}, {1, 0.5f}, {3, 0.5f}}));
  EXPECT_EQ(scored(run(from(1, hops(0)))), (Scored{{1, 1.0f}}));
  GraphSettings one = hops(2);
  one.max_added = 1;
  EXPECT_EQ(scored(run(from(1, one))), (Scored{{1, 1.0f}, {2, 0.5f}}));
}

TEST_F(GraphTest, EdgesToAbsentNodesAreNotFollowed) {
  // 1 -> 2 -> 3 and 1 -> 4; node 2 is removed the plain way, which keeps its edges.
  commit_graph(4, {{1, 2}, {2, 3}, {1, 4}});
  Transaction tx(repo());
  tx.remove_node(sid(2));
  commit(std::move(tx));
  EXPECT_EQ(scored(run(from(1, hops(3)))), (Scored{{1, 1.0f}, {4, 0.5f}}));
  // The dangling edge does not use up the per-node allowance either.
  GraphSettings one = hops(1);
  one.max_neighbors = 1;
  EXPECT_EQ(scored(run(from(1, one))), (Scored{{1, 1.0f}, {4, 0.5f}}));
  EXPECT_EQ(scored(run(from(3, hops(2, EdgeDirection::kIn)))), (Scored{{3, 1.0f}}));
}

TEST_F(GraphTest, FrontierOverflowKeepsWhatWasFound) {
  // 1 -> 2, 3, 4; each of those -> 5.
  commit_graph(5, {{1, 2}, {1, 3}, {1, 4}, {2, 5}, {3, 5}, {4, 5}});
  GraphSettings g = hops(2);
  g.max_frontier = 2;
  testing::internal::CaptureStderr();
  RetrievalResult got = run(from(1, g));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vesk] graph-expand aborting hop: frontier 3 exceeds max_frontier=2; "
            "returning partial expansion\n");
  EXPECT_EQ(scored(got), (Scored{{1, 1.0f}, {2, 0.5f}, {3, 0.5f}, {4, 0.5f}}));
}

TEST_F(GraphTest, NeighbourFoundTwiceKeepsTheHigherScore) {
  // Seeds 1 and 2 both point at 3. The query decides which seed scores 1.0 and which
  // 0.6, so the better path is met second once and first once (frontiers go by id).
  Transaction tx(repo());
  for (auto [n, vec] : {std::pair<int, std::vector<float>>{1, {3, 4}}, {2, {1, 0}}}) {
    auto cid = tx.add_node(numbered(uint8_t(n), "N"));
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "m", f32_embedding("m", vec));
  }
  ASSERT_TRUE(tx.add_node(numbered(3, "N")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(3), "e")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(2), sid(3), "e")));
  commit(std::move(tx));
  for (const auto& query : {std::vector<float>{1, 0}, std::vector<float>{3, 4}}) {
    Retriever r(repo());
    r.vector_query = VectorQuery{"m", query};
    r.graph_expand = hops(1);
    RetrievalResult got = run(std::move(r));
    ASSERT_EQ(got.items.size(), 3u) << query[0];
    EXPECT_EQ(num(got.items[2].node.id), 3) << query[0];
    EXPECT_FLOAT_EQ(got.items[2].score, 0.5f) << query[0];
  }
}

TEST_F(GraphTest, EdgeTypeWeightsAndFilters) {
  Transaction tx(repo());
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), "N", {{"name", name(i == 1 ? "n1" : "x")}})));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(2), "strong")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(3), "plain")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(4), "ignored")));
  commit(std::move(tx));
  GraphSettings g = hops(1);
  g.etype_weights = {{"strong", 2.0f}, {"ignored", 9.0f}};
  g.etypes = std::vector<std::string>{"strong", "plain"};
  EXPECT_EQ(scored(run(from(1, g))), (Scored{{1, 1.0f}, {2, 1.0f}, {3, 0.5f}}));
  g.etypes.reset();
  g.max_neighbors = 1;  // the first entry in bucket order: "ignored" sorts first
  EXPECT_EQ(scored(run(from(1, g))), (Scored{{4, 4.5f}, {1, 1.0f}}));
}

TEST_F(GraphTest, DiscoveriesPassLabelButNotPropertyFilter) {
  // 1 (Doc, n1) -> 2 (Doc, n2), 3 (Other), 4 (Doc, tombstoned), 5 (Doc, created late).
  commit_graph(5, {{1, 2}, {1, 3}, {1, 4}, {1, 5}}, {{3, "Other"}});
  Transaction tx(repo());
  tx.add_tombstone(Tombstone{sid(4), "gone", 1, {}});
  Node late = numbered(5, "N", {{"name", name("n5")}, {"vesk:created_at", Value::integer(900)}});
  ASSERT_TRUE(tx.add_node(late));
  commit(std::move(tx));
  Retriever r = from(1, hops(1));
  r.label = "N";
  r.time_window.created_before = 500;
  // Node 2 fails where_eq (name n2) yet is added; 3 has the wrong type; 4 is
  // tombstoned; 5 is outside the window.
  EXPECT_EQ(scored(run(std::move(r))), (Scored{{1, 1.0f}, {2, 0.5f}}));
  Retriever all = from(1, hops(1));
  all.include_tombstoned = true;
  EXPECT_EQ(scored(run(std::move(all))),
            (Scored{{1, 1.0f}, {2, 0.5f}, {3, 0.5f}, {4, 0.5f}, {5, 0.5f}}));
}

TEST_F(GraphTest, AdjacencyCapAppliesToIncomingOnly) {
  // 1 has 10000 "a" edges to 2 and then one "b" edge to 3 (last in its outgoing bucket);
  // 2 has those 10000 incoming "a" edges and one "b" edge from 4 (last incoming).
  Transaction tx(repo());
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), "N", {{"name", name(("n" + std::to_string(i)).c_str())}})));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(2), "a")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(3), "b")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(4), sid(2), "b")));
  commit(std::move(tx));
  EXPECT_EQ(scored(run(from(1, hops(1)))), (Scored{{1, 1.0f}, {2, 0.5f}, {3, 0.5f}}));
  EXPECT_EQ(scored(run(from(2, hops(1, EdgeDirection::kIn)))),
            (Scored{{2, 1.0f}, {1, 0.5f}}));
}

// Edges handed out from a list, counting how many were read.
class ListGraph : public GraphProvider {
 public:
  explicit ListGraph(std::vector<GraphEdge> edges) : edges_(std::move(edges)) {}
  size_t edge_count_hint() const override { return edges_.size(); }
  void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const override {
    for (const auto& e : edges_) {
      ++reads;
      if (!visit(e)) return;
    }
  }
  mutable std::atomic<uint64_t> reads{0};

 private:
  std::vector<GraphEdge> edges_;
};

// Edges (2i, 2i+1) over `nodes` distinct ids, made on the fly.
class PairsGraph : public GraphProvider {
 public:
  explicit PairsGraph(uint32_t nodes) : nodes_(nodes) {}
  size_t edge_count_hint() const override { return nodes_ / 2; }
  void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const override {
    for (uint32_t i = 0; i < nodes_; i += 2) {
      ++reads;
      if (!visit({big_id(i), big_id(i + 1), 1.0f})) return;
    }
  }
  static StableId big_id(uint32_t i) {
    StableId s;
    s.bytes[1] = uint8_t(i >> 16);
    s.bytes[2] = uint8_t(i >> 8);
    s.bytes[3] = uint8_t(i);
    s.bytes[4] = 1;  // never one of the numbered test nodes
    return s;
  }
  mutable std::atomic<uint64_t> reads{0};

 private:
  uint32_t nodes_;
};

GraphSettings ppr(uint64_t max_added) {
  GraphSettings g = hops(1);
  g.max_added = max_added;
  g.ppr = PprParams{0.5f, 1, 0.0f};
  return g;
}

TEST_F(GraphTest, PageRankAppendsTheBestNewNodes) {
  // Nodes 1..4; node 9 is only in the provider's graph. One iteration from seed 1
  // with damping 0.5 gives 9 0.25, 3 0.1875, 2 0.0625 (out-weights 4, 3, 1 of 8).
  commit_graph(4, {{1, 4}});
  auto graph = std::make_shared<ListGraph>(std::vector<GraphEdge>{
      {sid(1), sid(2), 1.0f}, {sid(1), sid(3), 3.0f}, {sid(1), sid(9), 4.0f}});
  struct Case {
    uint64_t max_added;
    Scored want;
  } cases[] = {
      // The missing node counts against max_added before it is skipped.
      {2, {{1, 1.0f}, {3, 0.1875f}}},
      {3, {{1, 1.0f}, {3, 0.1875f}, {2, 0.0625f}}},
  };
  for (const auto& c : cases) {
    Retriever r = from(1, ppr(c.max_added));
    r.graph = graph;
    RetrievalResult got = run(std::move(r));
    EXPECT_EQ(scored(got), c.want) << c.max_added;
    EXPECT_FALSE(got.graph_too_large);
    EXPECT_EQ(got.items[1].contributions,
              (std::vector<LaneContribution>{{kLaneGraph, 0.1875f}}));
  }
  // Without a provider the hop expansion runs instead (node 4 over the commit's edge).
  EXPECT_EQ(scored(run(from(1, ppr(5)))), (Scored{{1, 1.0f}, {4, 0.5f}}));
}

TEST_F(GraphTest, PageRankNeverRescoresCandidates) {
  commit_graph(3, {});
  auto graph = std::make_shared<ListGraph>(
      std::vector<GraphEdge>{{sid(1), sid(2), 1.0f}, {sid(2), sid(3), 1.0f}});
  Retriever r(repo());
  r.label = "N";
  r.limit = 10;
  r.graph_expand = ppr(10);
  r.graph = graph;
  RetrievalResult got = run(std::move(r));
  EXPECT_EQ(scored(got), (Scored{{1, 1.0f}, {2, 1.0f}, {3, 1.0f}}));
  for (const auto& item : got.items) EXPECT_TRUE(item.contributions.empty());
}

TEST_F(GraphTest, LargeGraphGuard) {
  commit_graph(2, {{1, 2}});
  auto large = std::make_shared<PairsGraph>(250002);
  Retriever r = from(1, ppr(5));
  r.graph = large;
  RetrievalResult got = run(std::move(r));
  EXPECT_TRUE(got.graph_too_large);
  EXPECT_EQ(scored(got), (Scored{{1, 1.0f}, {2, 0.5f}}));  // hop expansion instead
  EXPECT_EQ(large->reads.load(), 125001u);                        // stopped at 250001 ids

  // The guard runs even when nothing matched.
  Retriever none(repo());
  none.label = "Nobody";
  none.graph_expand = ppr(5);
  none.graph = large;
  EXPECT_TRUE(run(std::move(none)).graph_too_large);

  // Allowed: the guard does not read the graph at all.
  auto unread = std::make_shared<PairsGraph>(250002);
  Retriever allowed(repo());
  allowed.label = "Nobody";
  allowed.graph_expand = ppr(5);
  allowed.graph = unread;
  allowed.allow_large_graph = true;
  EXPECT_FALSE(run(std::move(allowed)).graph_too_large);
  EXPECT_EQ(unread->reads.load(), 0u);

  EXPECT_FALSE(ppr_graph_too_large(PairsGraph(250000)));
  EXPECT_TRUE(ppr_graph_too_large(PairsGraph(250002)));
}

// Communities: 1 and 3 in community 7, 2 in 8, 4 in 9 (never inspected).
class TestCommunities : public CommunityProvider {
 public:
  std::optional<uint32_t> community_of(const StableId& node) const override {
    asked.push_back(num(node));
    switch (num(node)) {
      case 1: case 3: return 7;
      case 2: return 8;
      case 4: return 9;
      default: return std::nullopt;
    }
  }
  std::vector<StableId> members(uint32_t community) const override {
    switch (community) {
      case 7: return {sid(3), sid(11), sid(1), sid(12), sid(13)};
      case 8: return {sid(14)};
      default: return {sid(15)};
    }
  }
  mutable std::vector<int> asked;
};

TEST_F(GraphTest, CommunityExpansion) {
  Transaction tx(repo());
  // Vector scores: 1 -> 1.0, 2 -> 0.8, 3 -> 0.6, 4 -> 0.0.
  std::vector<std::vector<float>> vecs{{1, 0}, {4, 3}, {3, 4}, {0, 1}};
  for (int i = 1; i <= 4; ++i) {
    auto cid = tx.add_node(numbered(uint8_t(i), "N"));
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "m", f32_embedding("m", vecs[size_t(i - 1)]));
  }
  for (int i = 11; i <= 15; ++i) ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), "N")));
  commit(std::move(tx));

  auto communities = std::make_shared<TestCommunities>();
  Retriever r(repo());
  r.vector_query = VectorQuery{"m", {1, 0}};
  r.community = CommunitySettings{communities, 3, 2, 0.85f, true};
  RetrievalResult got = run(std::move(r));
  EXPECT_EQ(communities->asked, (std::vector<int>{1, 2, 3}));
  // Community 7 (best 1.0) adds 11 and 12 (3 and 1 are already listed and do not
  // count); community 8 (best 0.8) adds 14. Members follow the fused entries.
  Scored want{{1, 1.0f},  {2, 0.8f},  {3, 0.6f},         {4, 0.0f},
              {11, 0.85f}, {12, 0.85f}, {14, 0.8f * 0.85f}};
  Scored have = scored(got);
  ASSERT_EQ(have.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(have[i].first, want[i].first) << i;
    EXPECT_NEAR(have[i].second, want[i].second, 1e-6) << i;
  }
  // Members carry no lane contribution.
  EXPECT_TRUE(got.items[4].contributions.empty());

  Retriever off(repo());
  off.vector_query = VectorQuery{"m", {1, 0}};
  off.community = CommunitySettings{communities, 3, 2, 0.85f, false};
  EXPECT_EQ(run(std::move(off)).items.size(), 4u);
}

}  // namespace
}  // namespace vesk
