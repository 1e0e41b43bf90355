/*
 * Runs run_query against a repository fixture and checks the indexed path, through the head
 * commit's index set, against a full scan on a copy of the same commit with its indexes cleared.
 * The cases cover label and property-equality filters, limits, value kinds, signed zero and NaN,
 * and the outgoing and incoming edges attached to each row, with their cap. Nodes are built by
 * `numbered`, so expected rows are written as small integers in ascending order, which is the key
 * order the queries return.
 */
#include "vesk/index/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "index/index_set.h"
#include "index/reads.h"
#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

using test::make_edge;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

Value text(const char* s) { return Value::text(s); }

// Turns each row back into the small number its id was built from with `num`, keeping row order so
// that order is checked too.
std::vector<int> numbers(const std::vector<QueryRow>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(num(r.node.id));
  return out;
}

class QueryTest : public RepoTest {
 protected:
  // Through the head commit's index set.
  std::vector<QueryRow> run(const Query& q) {
    auto rows = run_query(*blocks_, repo().head_commit().get(), q);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? std::move(*rows) : std::vector<QueryRow>{};
  }
  // On the same commit without its index set: every query scans.
  std::vector<QueryRow> run_unindexed(const Query& q) {
    // The commit is copied so that clearing `indexes` leaves the repository's own head commit
    // untouched. The copy lives for the whole call.
    Commit bare = *repo().head_commit();
    bare.indexes.reset();
    auto rows = run_query(*blocks_, &bare, q);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? std::move(*rows) : std::vector<QueryRow>{};
  }
  // The ids of the node's outgoing edges as its adjacency bucket stores them.
  std::vector<StableId> outgoing_in_bucket_order(const StableId& node) {
    std::vector<StableId> out;
    // Dereferenced without checks, so this is valid only after a commit has built an index set.
    auto set = load_index_set(*blocks_, *repo().head_commit()->indexes);
    auto entries = outgoing_edges(*blocks_, *set, node);
    for (const auto& entry : *entries) out.push_back(load_edge(*blocks_, entry.edge)->id);
    return out;
  }
  // The single row of the node whose "name" is `name`.
  QueryRow row_named(const char* name, Query q) {
    q.where_eq = {"name", text(name)};
    auto rows = run(q);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? QueryRow{} : rows[0];
  }
};

Query make_query(std::optional<std::string> label,
                 std::optional<std::pair<std::string, Value>> where = std::nullopt,
                 std::optional<uint64_t> limit = std::nullopt) {
  Query q;
  q.label = std::move(label);
  q.where_eq = std::move(where);
  q.limit = limit;
  return q;
}

// Before any commit, the query reports an uninitialized repository instead of returning an empty
// result.
TEST_F(QueryTest, FreshRepositoryIsNotInitialized) {
  auto rows = run_query(*blocks_, repo().head_commit().get(), Query{});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text(), "repo: repository not initialized (op-heads store is empty)");
}

TEST_F(QueryTest, PathsSelectTheSameRowsInKeyOrder) {
  // Two commits, so the second appends to the first's index set. Three persons share
  // team "a": the property index holds one node for that value, yet all three are rows.
  commit_nodes({numbered(7, "Person", {{"team", text("a")}}),
                numbered(2, "Person", {{"team", text("b")}}),
                numbered(3, "Memory", {{"team", text("a")}})});
  commit_nodes({numbered(5, "Person", {{"team", text("a")}}), numbered(9, "Person"),
                numbered(4, "Person", {{"team", text("a")}})});
  struct Case {
    const char* what;
    Query q;
    std::vector<int> want;
  } cases[] = {
      {"everything", make_query(std::nullopt), {2, 3, 4, 5, 7, 9}},
      {"label", make_query("Person"), {2, 4, 5, 7, 9}},
      {"label + shared value", make_query("Person", {{"team", text("a")}}), {4, 5, 7}},
      {"label + unique value", make_query("Person", {{"team", text("b")}}), {2}},
      {"other label, same value", make_query("Memory", {{"team", text("a")}}), {3}},
      {"where without label", make_query(std::nullopt, {{"team", text("a")}}), {3, 4, 5, 7}},
      {"label + limit", make_query("Person", {{"team", text("a")}}, 2), {4, 5}},
      {"absent value", make_query("Person", {{"team", text("z")}}), {}},
      {"absent property", make_query("Person", {{"role", text("a")}}), {}},
      {"label nobody has", make_query("Nobody"), {}},
      {"label nobody has + where", make_query("Nobody", {{"team", text("a")}}), {}},
      {"value of another kind", make_query("Person", {{"team", Value::bytes("a")}}), {}},
  };
  // Each case runs both ways, and the two paths must agree row for row and in the same order.
  for (const auto& c : cases) {
    EXPECT_EQ(numbers(run(c.q)), c.want) << c.what << " (indexed)";
    EXPECT_EQ(numbers(run_unindexed(c.q)), c.want) << c.what << " (scan)";
  }
}

// Ids are inserted out of order, so the expected {10, 20, 30} shows the limit keeps the smallest
// keys, not the first ones inserted.
TEST_F(QueryTest, LimitKeepsTheSmallestKeys) {
  Transaction tx(repo());
  for (int n : {90, 10, 70, 30, 50, 20, 80, 40, 60, 100})
    ASSERT_TRUE(tx.add_node(numbered(uint8_t(n), "Memory", {{"k", Value::integer(1)}})));
  commit(std::move(tx));
  // The three queries are label only, no filter, and label plus property, so the limit is checked
  // on each selection path.
  for (const auto& q : {make_query("Memory"), make_query(std::nullopt),
                        make_query("Memory", {{"k", Value::integer(1)}})}) {
    Query three = q;
    three.limit = 3;
    EXPECT_EQ(numbers(run(three)), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(numbers(run_unindexed(three)), (std::vector<int>{10, 20, 30}));
    // The limit is checked after a row is added, so 0 still gives the first row.
    Query zero = q;
    // Example: with limit 0, row 10 is added before the limit is compared, so exactly one row
    // comes back.
    zero.limit = 0;
    EXPECT_EQ(numbers(run(zero)), std::vector<int>{10});
  }
}

// Values of different kinds never match even when numerically equal: integer 1 finds only node 2
// and float 1.0 finds only node 1, with and without a label.
TEST_F(QueryTest, IntegerNeverEqualsFloat) {
  commit_nodes({numbered(1, "N", {{"v", Value::floating(1.0)}}),
                numbered(2, "N", {{"v", Value::integer(1)}})});
  for (const auto& label : {std::optional<std::string>("N"), std::optional<std::string>()}) {
    auto by_int = make_query(label, {{"v", Value::integer(1)}});
    auto by_float = make_query(label, {{"v", Value::floating(1.0)}});
    EXPECT_EQ(numbers(run(by_int)), std::vector<int>{2});
    EXPECT_EQ(numbers(run_unindexed(by_int)), std::vector<int>{2});
    EXPECT_EQ(numbers(run(by_float)), std::vector<int>{1});
    EXPECT_EQ(numbers(run_unindexed(by_float)), std::vector<int>{1});
  }
}

// With a label, the indexed path compares encoded value keys, where -0.0 and 0.0 differ. The scan
// compares the values themselves, so it matches. The query without a label finds node 1 just as
// the scan does.
TEST_F(QueryTest, NegativeZeroMatchesOnlyWhenScanning) {
  commit_nodes({numbered(1, "N", {{"v", Value::floating(0.0)}})});
  auto neg = make_query("N", {{"v", Value::floating(-0.0)}});
  EXPECT_EQ(numbers(run(neg)), std::vector<int>{});  // value keys differ
  EXPECT_EQ(numbers(run_unindexed(neg)), std::vector<int>{1});
  EXPECT_EQ(numbers(run(make_query(std::nullopt, {{"v", Value::floating(-0.0)}}))),
            std::vector<int>{1});
  EXPECT_EQ(numbers(run(make_query("N", {{"v", Value::floating(0.0)}}))), std::vector<int>{1});
}

// NaN has no value key, so the label-plus-property path fails with an encode error, while the scan
// simply matches nothing.
TEST_F(QueryTest, UnencodableValueFailsOnlyThePropertyPath) {
  commit_nodes({numbered(1, "N", {{"v", Value::floating(1.5)}})});
  auto nan = make_query("N", {{"v", Value::floating(std::nan(""))}});
  auto rows = run_query(*blocks_, repo().head_commit().get(), nan);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().is(CodecCode::kEncode)) << rows.error().text();
  EXPECT_TRUE(run_unindexed(nan).empty());
}

TEST_F(QueryTest, EdgesOfTheRequestedTypes) {
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_node(numbered(1, "N", {{"name", text("a")}})));
  ASSERT_TRUE(tx.add_node(numbered(2, "N", {{"name", text("b")}})));
  ASSERT_TRUE(tx.add_node(numbered(3, "N", {{"name", text("c")}})));
  Edge ab = make_edge(sid(1), sid(2), "knows");
  Edge ac = make_edge(sid(1), sid(3), "likes");
  Edge ca = make_edge(sid(3), sid(1), "knows");
  // A self-loop: node 1 is both source and target.
  Edge aa = make_edge(sid(1), sid(1), "knows");
  for (const Edge& e : {ab, ac, ca, aa}) ASSERT_TRUE(tx.add_edge(e));
  commit(std::move(tx));

  // Collects the ids into a set, so these checks ignore edge order.
  auto ids = [](const std::vector<Edge>& edges) {
    std::set<StableId> out;
    for (const auto& e : edges) out.insert(e.id);
    return out;
  };
  Query none;
  // With no edge labels requested, a row carries no edges at all.
  QueryRow plain = row_named("a", none);
  EXPECT_TRUE(plain.out_edges.empty());
  EXPECT_TRUE(plain.in_edges.empty());
  EXPECT_FALSE(plain.edges_truncated);

  Query both;
  both.out_edge_labels = {"knows"};
  both.in_edge_labels = {"knows"};
  QueryRow a = row_named("a", both);
  // The self-loop is listed once, as an outgoing edge.
  EXPECT_EQ(ids(a.out_edges), (std::set<StableId>{ab.id, aa.id}));
  EXPECT_EQ(ids(a.in_edges), (std::set<StableId>{ca.id}));
  EXPECT_FALSE(a.edges_truncated);

  Query in_only;
  in_only.in_edge_labels = {"knows"};
  QueryRow a_in = row_named("a", in_only);
  EXPECT_TRUE(a_in.out_edges.empty());
  // When only incoming edges are requested, the self-loop is listed as incoming.
  EXPECT_EQ(ids(a_in.in_edges), (std::set<StableId>{ca.id, aa.id}));

  Query out_all;
  out_all.out_edge_labels = {"knows", "likes"};
  QueryRow a_out = row_named("a", out_all);
  std::vector<StableId> got;
  for (const auto& e : a_out.out_edges) got.push_back(e.id);
  // With several types requested, outgoing edges follow the order stored in node 1's adjacency
  // bucket, not the order of the requested labels. The edges ab, ac and aa make three.
  EXPECT_EQ(got, outgoing_in_bucket_order(sid(1)));
  EXPECT_EQ(got.size(), 3u);
  // Node b has only incoming edges, so it has no outgoing rows.
  EXPECT_TRUE(row_named("b", out_all).out_edges.empty());
}

TEST_F(QueryTest, EdgeCapTruncatesOnlyBeyondTheCap) {
  // One bucket of 10001 edges: 10000 of type "t" and one "u" (parallel edges to one
  // target, so the index build writes just two buckets).
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_node(numbered(1, "N", {{"name", text("src")}})));
  ASSERT_TRUE(tx.add_node(numbered(2, "N", {{"name", text("dst")}})));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(2), "t")));
  ASSERT_TRUE(tx.add_edge(make_edge(sid(1), sid(2), "u")));
  commit(std::move(tx));

  Query exact;
  exact.out_edge_labels = {"t"};
  // Exactly 10000 matching edges fit under the default cap without setting the truncation flag.
  QueryRow r = row_named("src", exact);
  EXPECT_EQ(r.out_edges.size(), 10000u);
  EXPECT_FALSE(r.edges_truncated);

  Query over;
  over.out_edge_labels = {"t", "u"};
  r = row_named("src", over);
  // 10001 edges match here, so 10000 are kept and the flag is set.
  ASSERT_EQ(r.out_edges.size(), 10000u);
  EXPECT_TRUE(r.edges_truncated);
  // The first 10000 in bucket order: "t" entries sort before the "u" one.
  for (const auto& e : r.out_edges) EXPECT_EQ(e.etype, "t");

  Query small_in;
  small_in.in_edge_labels = {"u", "t"};
  // An explicit cap also bounds incoming edges: dst has 10001 incoming matches and only 3 are
  // returned.
  small_in.edge_cap = 3;
  r = row_named("dst", small_in);
  EXPECT_EQ(r.in_edges.size(), 3u);
  EXPECT_TRUE(r.edges_truncated);
}

}  // namespace
}  // namespace vesk
