/*
 * Checks how a PageRank graph is built from edges supplied by a provider, and the personalised
 * PageRank scores computed over it. EdgeList hands a fixed edge vector to PageRankGraph::build.
 * The tests compare the resulting offsets, weights and scores with hand-computed values. They
 * cover a two-node chain, parallel edges merging with per-source weights normalised, mass that has
 * nowhere to go returning to the restart vector, seeds that do not count, and the size guard
 * cutting off an endless provider.
 */
#include "vesk/retrieve/pagerank.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vesk {
namespace {

// Every byte except the last keeps its default value, so node n is told apart only by byte 15.
StableId id(uint8_t n) {
  StableId s;
  s.bytes[15] = n;
  return s;
}

// Stops visiting as soon as the visitor returns false, which is how a caller such as
// ppr_graph_too_large can end the walk early.
class EdgeList : public GraphProvider {
 public:
  explicit EdgeList(std::vector<GraphEdge> edges) : edges_(std::move(edges)) {}
  size_t edge_count_hint() const override { return edges_.size(); }
  void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const override {
    for (const auto& e : edges_)
      if (!visit(e)) return;
  }

 private:
  std::vector<GraphEdge> edges_;
};

TEST(PageRank, TwoIterationsOnAChainMatchHandComputedValues) {
  EdgeList edges({{id(1), id(2), 1.0f}});
  auto g = PageRankGraph::build(edges);
  auto s = personalised_pagerank(g, {{id(1), 1.0f}}, {0.85f, 2, 0.0f});
  // Iteration 1: [0.15, 0.85]; iteration 2: b's mass is dangling and restarts at a:
  // a = 0.85 * 0.85 + 0.15, b = 0.15 * 0.85.
  EXPECT_FLOAT_EQ(s.at(id(1)), 0.8725f);
  EXPECT_FLOAT_EQ(s.at(id(2)), 0.1275f);
}

TEST(PageRank, ParallelEdgesAddAndWeightsNormalise) {
  EdgeList edges({{id(1), id(2), 1.0f}, {id(1), id(2), 1.0f}, {id(1), id(3), 2.0f}});
  auto g = PageRankGraph::build(edges);
  ASSERT_EQ(g.ids.size(), 3u);
  // Node 1's two parallel edges to node 2 merge into one out-edge of weight 2. Its edge to node 3
  // also weighs 2, so each share is 2 / 4 = 0.5, and node 2 has no out-edges.
  EXPECT_EQ(g.offsets[1] - g.offsets[0], 2u);
  EXPECT_FLOAT_EQ(g.weights[0], 0.5f);
  EXPECT_FLOAT_EQ(g.weights[1], 0.5f);
  EXPECT_EQ(g.has_out[1], 0);
}

TEST(PageRank, AllDanglingConvergesToTheRestartVector) {
  // A zero-weight edge leaves node 1 with no usable out-weight, so every node is dangling and all
  // mass keeps returning to the seed. The seed weight of 3 is normalised to 1.
  EdgeList edges({{id(1), id(2), 0.0f}});
  auto g = PageRankGraph::build(edges);
  auto s = personalised_pagerank(g, {{id(1), 3.0f}}, {0.85f, 50, 1e-6f});
  EXPECT_FLOAT_EQ(s.at(id(1)), 1.0f);
  EXPECT_FLOAT_EQ(s.at(id(2)), 0.0f);
}

TEST(PageRank, NoUsableSeedMeansUniformRestart) {
  EdgeList edges({{id(1), id(2), 0.0f}});
  auto g = PageRankGraph::build(edges);
  // id(9) is not in the graph and id(1) has a negative weight, so no seed counts and the restart
  // is spread evenly. With 0 as the middle option, where the chain test's two iterations use 2,
  // the scores stay at 1/2 each.
  auto s = personalised_pagerank(g, {{id(9), 1.0f}, {id(1), -1.0f}}, {0.5f, 0, 0.0f});
  EXPECT_FLOAT_EQ(s.at(id(1)), 0.5f);
  EXPECT_FLOAT_EQ(s.at(id(2)), 0.5f);
}

TEST(PageRank, SizeGuardStopsAtTheLimit) {
  struct Counting : GraphProvider {
    mutable size_t visited = 0;
    size_t edge_count_hint() const override { return 0; }
    void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const override {
      // Edge 0 has both ends all-zero, so it adds a single id; each later edge adds two. After
      // 125001 edges that is 1 + 2 * 125000 = 250001 ids.
      for (uint32_t i = 0;; ++i) {
        StableId a, b;
        std::memcpy(a.bytes.data(), &i, 4);
        std::memcpy(b.bytes.data() + 4, &i, 4);
        ++visited;
        if (!visit({a, b, 1.0f})) return;
      }
    }
  } big;
  EXPECT_TRUE(ppr_graph_too_large(big));
  EXPECT_EQ(big.visited, 125001u);  // 250001 distinct ids reached with the last edge
  // One edge between two nodes stays under the limit.
  EXPECT_FALSE(ppr_graph_too_large(EdgeList({{id(1), id(2), 1.0f}})));
}

}  // namespace
}  // namespace vesk
