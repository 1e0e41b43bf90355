// Graph reads of a handle and the edge checks of a transaction: listing, records with
// their embedding models, edges and neighbours that never show an edge whose end is
// absent, edge-end validation and node removal that takes the node's edges along.
#include "vesk/repo/graph_reads.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

using Pairs = std::vector<std::pair<int, int>>;  // (src, dst) numbers of edges
using Nums = std::vector<int>;

// Edge ids are offset by 100 so they never equal a node's id; the uint8_t cast limits `id` to 155.
Edge edge(int id, int src, int dst, std::string etype = "e") {
  Edge e;
  e.id = sid(uint8_t(100 + id));
  e.src = sid(uint8_t(src));
  e.dst = sid(uint8_t(dst));
  e.etype = std::move(etype);
  return e;
}

// Maps each edge to its (src, dst) node numbers through num.
Pairs pairs(const std::vector<Edge>& edges) {
  Pairs out;
  for (const auto& e : edges) out.emplace_back(num(e.src), num(e.dst));
  return out;
}

// Maps each node to its number, keeping the order of the list.
Nums nums(const std::vector<Node>& nodes) {
  Nums out;
  for (const auto& n : nodes) out.push_back(num(n.id));
  return out;
}

class GraphReadsTest : public RepoTest {
 protected:
  // Nodes 1..5 ("A" for odd, "B" for even; prop k = i % 2, name = i) and edges
  // 1->2 e, 2->3 e, 3->1 f, 1->4 e, 4->4 e, 5->1 f, 2->5 e.
  void SetUp() override {
    RepoTest::SetUp();
    Transaction tx(repo());
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(tx.add_node(numbered(uint8_t(i), i % 2 ? "A" : "B",
                                       {{"k", Value::integer(i % 2)},
                                        {"name", Value::integer(i)}})));
    // Counts edges, so they get ids 101..107 in the listed order.
    int n = 0;
    for (auto [s, d, t] : std::vector<std::tuple<int, int, const char*>>{
             {1, 2, "e"}, {2, 3, "e"}, {3, 1, "f"}, {1, 4, "e"}, {4, 4, "e"}, {5, 1, "f"},
             {2, 5, "e"}})
      ASSERT_TRUE(tx.add_edge(edge(++n, s, d, t)));
    commit(std::move(tx));
  }
  // Removes node `n` the plain way, which leaves its edges in the edge map.
  void drop_keeping_edges(int n) {
    Transaction tx(repo());
    tx.remove_node(sid(uint8_t(n)));
    commit(std::move(tx));
  }
  // Returns the (src, dst) pairs of `n`'s edges, or an empty list after recording a failed read.
  Pairs edges_of(int n, EdgeDirection d, std::optional<std::string> etype = std::nullopt) {
    auto got = node_edges(repo(), sid(uint8_t(n)), d, etype);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? pairs(*got) : Pairs{};
  }
  Nums around(int n, EdgeDirection d, uint64_t depth,
              std::optional<std::string> etype = std::nullopt) {
    // Returns the numbers of the nodes reached from `n` within `depth` steps, or an empty list
    // after recording a failed read.
    auto got = neighbors(repo(), sid(uint8_t(n)), d, etype, depth);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? nums(*got) : Nums{};
  }
};

TEST_F(GraphReadsTest, EdgesByDirectionAndType) {
  struct Case {
    int node;
    EdgeDirection direction;
    std::optional<std::string> etype;
    Pairs want;
  } cases[] = {
      {1, EdgeDirection::kOut, std::nullopt, {{1, 2}, {1, 4}}},
      {1, EdgeDirection::kIn, std::nullopt, {{3, 1}, {5, 1}}},
      {1, EdgeDirection::kBoth, std::nullopt, {{1, 2}, {1, 4}, {3, 1}, {5, 1}}},
      {1, EdgeDirection::kIn, "e", {}},
      {2, EdgeDirection::kBoth, "e", {{2, 3}, {2, 5}, {1, 2}}},
      // A self-loop is listed once with both directions, and in each single one.
      {4, EdgeDirection::kBoth, std::nullopt, {{4, 4}, {1, 4}}},
      {4, EdgeDirection::kIn, std::nullopt, {{1, 4}, {4, 4}}},
      {9, EdgeDirection::kBoth, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Pairs got = edges_of(c.node, c.direction, c.etype);
    // Within one direction, bucket order follows edge Cids: compare as sets per call.
    EXPECT_EQ(std::multiset(got.begin(), got.end()), std::multiset(c.want.begin(), c.want.end()))
        << "node " << c.node;
    // Example: node 2 with both directions and type "e" gives the outgoing 2->3 and 2->5 first,
    // then the incoming 1->2.
    if (c.direction == EdgeDirection::kBoth && !got.empty()) {
      // Outgoing ones come first.
      size_t outs = 0;
      while (outs < got.size() && got[outs].first == c.node) ++outs;
      // After the outgoing part no edge may start at the node, which also shows the self-loop is
      // not listed a second time.
      for (size_t i = outs; i < got.size(); ++i) EXPECT_NE(got[i].first, c.node);
    }
  }
}

TEST_F(GraphReadsTest, EdgesToAnAbsentNodeAreNeverShown) {
  // The edges 1->2, 2->3 and 2->5 stay in the edge map but now touch an absent node.
  drop_keeping_edges(2);
  EXPECT_EQ(edges_of(1, EdgeDirection::kOut), (Pairs{{1, 4}}));
  EXPECT_EQ(edges_of(2, EdgeDirection::kBoth), Pairs{});
  // Node 5's only incoming edge, 2->5, starts at the absent node 2.
  EXPECT_EQ(edges_of(5, EdgeDirection::kIn), Pairs{});
  // The raw read still sees them (removals need it).
  auto raw = incident_edges(repo(), sid(1), EdgeDirection::kOut, std::nullopt);
  ASSERT_TRUE(raw.has_value());
  // 1->2 and 1->4: the raw read does not hide the edge to the absent node.
  EXPECT_EQ(raw->size(), 2u);
  // Neighbours are not reached through the absent node either.
  EXPECT_EQ(around(1, EdgeDirection::kOut, 5), (Nums{4}));
}

// Example: from node 1 along incoming edges, step 1 reaches 3 and 5 (3->1, 5->1) and step 2
// reaches 2 (2->3, 2->5); node 1 itself is never listed.
TEST_F(GraphReadsTest, NeighboursNearestFirstEachOnce) {
  struct Case {
    int node;
    EdgeDirection direction;
    uint64_t depth;
    std::optional<std::string> etype;
    std::set<int> step1;  // order within a step follows bucket order
    std::set<int> step2;
  } cases[] = {
      {1, EdgeDirection::kOut, 0, std::nullopt, {}, {}},
      {1, EdgeDirection::kOut, 1, std::nullopt, {2, 4}, {}},
      {1, EdgeDirection::kOut, 2, std::nullopt, {2, 4}, {3, 5}},
      {1, EdgeDirection::kIn, 2, std::nullopt, {3, 5}, {2}},
      {1, EdgeDirection::kBoth, 1, std::nullopt, {2, 3, 4, 5}, {}},
      {3, EdgeDirection::kOut, 3, "e", {}, {}},
      {2, EdgeDirection::kOut, 2, "e", {3, 5}, {}},
  };
  for (const auto& c : cases) {
    Nums got = around(c.node, c.direction, c.depth, c.etype);
    // The start node is not in the result, so depth 0 yields nothing.
    ASSERT_EQ(got.size(), c.step1.size() + c.step2.size()) << "node " << c.node;
    // Splits the result at the size of step 1, so order inside a step is free but nearer nodes
    // must come before farther ones.
    std::set<int> first(got.begin(), got.begin() + long(c.step1.size()));
    std::set<int> second(got.begin() + long(c.step1.size()), got.end());
    EXPECT_EQ(first, c.step1) << "node " << c.node << " depth " << c.depth;
    EXPECT_EQ(second, c.step2) << "node " << c.node << " depth " << c.depth;
  }
}

// Cases show that limit 0 returns nothing, that the float 1.0 does not match the integer 1, and
// that a missing property matches no node.
TEST_F(GraphReadsTest, ListsByTypeAndEveryCondition) {
  struct Case {
    std::optional<std::string> ntype;
    std::vector<std::pair<std::string, Value>> where;
    std::optional<uint64_t> limit;
    Nums want;
  } cases[] = {
      {std::nullopt, {}, std::nullopt, {1, 2, 3, 4, 5}},
      {"A", {}, std::nullopt, {1, 3, 5}},
      {"A", {}, 2, {1, 3}},
      {"A", {}, 0, {}},
      {"B", {{"k", Value::integer(0)}}, std::nullopt, {2, 4}},
      {"A", {{"k", Value::integer(1)}, {"name", Value::integer(3)}}, std::nullopt, {3}},
      {"A", {{"k", Value::integer(0)}}, std::nullopt, {}},
      {"A", {{"k", Value::floating(1.0)}}, std::nullopt, {}},
      {"A", {{"missing", Value::integer(1)}}, std::nullopt, {}},
      {std::nullopt, {{"k", Value::integer(0)}}, std::nullopt, {2, 4}},
      {"C", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = list_nodes(repo(), NodeFilter{c.ntype, c.where, c.limit});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(nums(*got), c.want) << c.ntype.value_or("*") << " " << c.where.size();
  }
}

TEST_F(GraphReadsTest, RecordsCarryTheirEmbeddingModels) {
  // node_cid returns a result that wraps an optional Cid.
  auto cid = repo().node_cid(sid(3));
  ASSERT_TRUE(cid && *cid);
  Transaction tx(repo());
  // m2 is added before m1, yet the record lists the models sorted.
  tx.add_embedding(**cid, "m2", f32_embedding("m2", {1.0f}));
  tx.add_embedding(**cid, "m1", f32_embedding("m1", {1.0f, 2.0f}));
  commit(std::move(tx));
  // The ids include an absent node 9 and node 3 twice; the result has one slot per id, in the same
  // order.
  std::vector<StableId> ids{sid(3), sid(9), sid(1), sid(3)};
  auto got = get_node_records(repo(), ids);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 4u);
  ASSERT_TRUE((*got)[0] && (*got)[2] && (*got)[3]);
  // The absent id's slot is empty instead of failing the whole call.
  EXPECT_FALSE((*got)[1]);
  EXPECT_EQ(num((*got)[0]->node.id), 3);
  EXPECT_EQ((*got)[0]->embedding_models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE((*got)[2]->embedding_models.empty());
  // A repeated id gives the same node in both of its slots.
  EXPECT_EQ((*got)[3]->node, (*got)[0]->node);
}

// Example: in "edges in id order" edge 21 (1->8) is added before edge 20 (9->1), yet 9 is named,
// because edges are checked in id order and the source before the target.
TEST_F(GraphReadsTest, MissingEdgeEndNamesTheFirstAbsentEnd) {
  struct Case {
    const char* what;
    std::vector<Node> add;
    std::vector<int> remove;
    std::vector<Edge> edges;
    std::optional<int> want;
  } cases[] = {
      {"both in base", {}, {}, {edge(20, 1, 2)}, std::nullopt},
      {"staged end", {numbered(7, "A")}, {}, {edge(20, 7, 1)}, std::nullopt},
      {"unknown target", {}, {}, {edge(20, 1, 8)}, 8},
      {"unknown source first", {}, {}, {edge(20, 9, 8)}, 9},
      {"removed here", {}, {2}, {edge(20, 1, 2)}, 2},
      {"edges in id order", {}, {}, {edge(21, 1, 8), edge(20, 9, 1)}, 9},
  };
  for (const auto& c : cases) {
    Transaction tx(repo());
    for (const auto& n : c.add) ASSERT_TRUE(tx.add_node(n));
    for (int r : c.remove) tx.remove_node(sid(uint8_t(r)));
    for (const auto& e : c.edges) ASSERT_TRUE(tx.add_edge(e));
    // Yields an empty optional when every edge end exists, otherwise the first absent end.
    auto got = tx.missing_edge_end();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::optional<int> have;
    if (*got) have = num(**got);
    EXPECT_EQ(have, c.want) << c.what;
  }
}

// A repository with only its initial operation has no committed nodes, so only staged nodes count
// as edge ends.
TEST(MissingEdgeEnd, WithoutACommitOnlyStagedNodesExist) {
  auto blocks = std::make_shared<MemoryBlockstore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  auto repo = ReadonlyRepo::init(blocks, heads);
  ASSERT_TRUE(repo);
  Transaction tx(*repo);
  ASSERT_TRUE(tx.add_node(numbered(1, "A")));
  // A self-loop on a staged node has both of its ends present.
  ASSERT_TRUE(tx.add_edge(edge(1, 1, 1)));
  auto ok = tx.missing_edge_end();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  ASSERT_TRUE(tx.add_edge(edge(2, 1, 2)));
  auto missing = tx.missing_edge_end();
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ(num(**missing), 2);
}

TEST_F(GraphReadsTest, RemovingANodeTakesItsEdgesAlong) {
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_node(numbered(6, "B")));
  ASSERT_TRUE(tx.add_edge(edge(30, 6, 1)));
  ASSERT_TRUE(tx.add_edge(edge(31, 6, 2)));
  // Removes node 1 with its committed edges 1->2, 3->1, 1->4 and 5->1, and its staged edge 6->1.
  ASSERT_TRUE(tx.remove_node_and_edges(sid(1)));
  auto missing = tx.missing_edge_end();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "the staged edge into the removed node went with it";
  commit(std::move(tx));
  // node_cid for the removed node succeeds but holds no Cid.
  EXPECT_FALSE(*repo().node_cid(sid(1)));
  std::set<std::pair<int, int>> left;
  for (int n = 1; n <= 6; ++n) {
    auto raw = incident_edges(repo(), sid(uint8_t(n)), EdgeDirection::kOut, std::nullopt);
    ASSERT_TRUE(raw);
    for (auto p : pairs(*raw)) left.insert(p);
  }
  // Only 2->3, 4->4, 2->5 and the staged 6->2 are left; every edge touching node 1 is gone.
  EXPECT_EQ(left, (std::set<std::pair<int, int>>{{2, 3}, {4, 4}, {2, 5}, {6, 2}}));
}

}  // namespace
}  // namespace vesk
