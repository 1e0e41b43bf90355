// The graph and community providers derived from a commit's edges.
#include "retrieve/commit_graph.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::make_edge;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

// Nodes are made with `numbered` and `sid`, and ids are mapped back with `num`, so expectations
// are written in plain integers.
class CommitGraphTest : public RepoTest {
 protected:
  // Commits nodes 1..n and the edges (a, b, weight property or none).
  void commit_graph(int n, const std::vector<std::tuple<int, int, std::optional<Value>>>& edges) {
    Transaction tx(repo());
    // Each node has type "N" and integer property n = i; the retrieval test selects on this
    // property.
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), "N", {{"n", Value::integer(i)}})));
    for (const auto& [a, b, w] : edges) {
      Edge e = make_edge(sid(uint8_t(a)), sid(uint8_t(b)), "e");
      // The weight property is attached only when the edge tuple gives one.
      if (w) e.props.emplace("weight", *w);
      ASSERT_TRUE(tx.add_edge(e));
    }
    commit(std::move(tx));
  }
  // On error the failure is recorded and nullptr is returned, so callers check with
  // ASSERT_TRUE(g).
  std::shared_ptr<const CommitGraph> graph() {
    auto g = commit_graph_of();
    EXPECT_TRUE(g.has_value()) << g.error().text();
    return g ? *g : nullptr;
  }
  Result<std::shared_ptr<const CommitGraph>> commit_graph_of() {
    // Built from the blockstore and the head commit of the current handle.
    return vesk::commit_graph(*repo().blockstore(), *repo().head_commit());
  }
  std::set<int> members_of(const CommitGraph& g, int node) {
    std::set<int> out;
    auto k = g.community_of(sid(uint8_t(node)));
    // A node outside every community gives an empty set.
    if (!k) return out;
    for (const auto& id : g.members(*k)) out.insert(num(id));
    return out;
  }
};

TEST_F(CommitGraphTest, EdgeWeightsComeFromTheWeightProperty) {
  struct Case {
    std::optional<Value> prop;
    float weight;
  };
  // Case i is the edge from 1 to i + 2, so dst minus 2 indexes its case. A missing weight, -2.0
  // and text all expect 1.0.
  const std::vector<Case> cases = {
      {std::nullopt, 1.0f},          {Value::integer(3), 3.0f},
      {Value::floating(0.25), 0.25f}, {Value::floating(-2.0), 1.0f},
      {Value::text("heavy"), 1.0f},
  };
  std::vector<std::tuple<int, int, std::optional<Value>>> edges;
  for (size_t i = 0; i < cases.size(); ++i) edges.emplace_back(1, int(i) + 2, cases[i].prop);
  commit_graph(int(cases.size()) + 1, edges);
  auto g = graph();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->edges().size(), cases.size());
  for (const auto& e : g->edges()) {
    EXPECT_EQ(num(e.src), 1);
    EXPECT_EQ(e.weight, cases[size_t(num(e.dst)) - 2].weight) << "edge to " << num(e.dst);
  }
}

TEST_F(CommitGraphTest, TwoCliquesJoinedByOneWeakEdgeAreTwoCommunities) {
  std::vector<std::tuple<int, int, std::optional<Value>>> edges;
  for (int a : {1, 2, 3, 4})
    for (int b : {1, 2, 3, 4})
      if (a < b) edges.emplace_back(a, b, std::nullopt);
  for (int a : {5, 6, 7, 8})
    for (int b : {5, 6, 7, 8})
      if (a < b) edges.emplace_back(a, b, std::nullopt);
  // Two 4-cliques of six unit edges each, joined by a single edge of weight 0.1. Node 9 has no
  // edges.
  edges.emplace_back(4, 5, Value::floating(0.1));
  commit_graph(9, edges);
  auto g = graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(members_of(*g, 1), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(members_of(*g, 8), (std::set<int>{5, 6, 7, 8}));
  EXPECT_FALSE(g->community_of(sid(9)).has_value());  // no edges: in no community
  // An unknown community id has no members.
  EXPECT_TRUE(g->members(1000).empty());
}

TEST_F(CommitGraphTest, CachedByTheEdgeMapRoot) {
  commit_graph(3, {{1, 2, std::nullopt}});
  auto first = graph();
  // Compared as pointers: the same object must come back.
  EXPECT_EQ(graph(), first);  // same commit: same object
  commit_nodes({numbered(4, "N", {})});
  // A commit that adds only a node must reuse the cached graph.
  EXPECT_EQ(graph(), first);  // edges unchanged: still the same object
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_edge(make_edge(sid(2), sid(3), "e")));
  commit(std::move(tx));
  auto changed = graph();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->edges().size(), 2u);
}

TEST_F(CommitGraphTest, DrivesPageRankAndCommunityExpansionInARetrieval) {
  // 1 -> 2 -> 3 and a separate pair 4 - 5.
  commit_graph(5, {{1, 2, std::nullopt}, {2, 3, std::nullopt}, {4, 5, std::nullopt}});
  auto g = graph();
  ASSERT_TRUE(g);
  auto ids = [](const RetrievalResult& res) {
    std::vector<int> order;
    for (const auto& item : res.items) order.push_back(num(item.node.id));
    return order;
  };
  Retriever walk(repo());
  // The walk is seeded at node 1, the only node with n = 1. With max_added 2 it can add 2 and 3;
  // nodes 4 and 5 are not reachable from it.
  walk.where_eq = {"n", Value::integer(1)};
  GraphSettings settings;
  settings.max_added = 2;
  settings.ppr = PprParams{0.85f, 50, 1e-6f};
  walk.graph_expand = settings;
  walk.graph = g;
  auto walked = execute(std::move(walk));
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  EXPECT_EQ(ids(*walked), (std::vector<int>{1, 2, 3}));  // the walk's mass decays along the chain

  // The sparse lane finds node 4 only; its community brings 5 in at half its score.
  Transaction tx(repo());
  Node four = numbered(4, "N", {});
  // Node 4 gets weight 2.0 at index 7 and the query has 1.0 there. Node 5 is expected at 1.0, half
  // of node 4's score.
  four.sparse_embed = SparseEmbedding{{7}, {2.0f}, "v"};
  ASSERT_TRUE(tx.add_node(four));
  commit(std::move(tx));
  Retriever grouped(repo());
  grouped.sparse_query = SparseEmbedding{{7}, {1.0f}, "v"};
  grouped.community = CommunitySettings{g, 3, 10, 0.5f, true};
  auto found = execute(std::move(grouped));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(ids(*found), (std::vector<int>{4, 5}));
  EXPECT_EQ(found->items[1].score, 1.0f);
}

}  // namespace
}  // namespace vesk
