// The index set a commit derives from its parent's, against a full build of the same
// maps: over random histories of node adds, updates (label and property changes),
// removals, and edge adds, changes and removals, with few distinct values so that
// property entries keep changing hands; with the holders cache warm and cold. Then a
// parent that is not a full build's, and the fallbacks.
#include <gtest/gtest.h>

#include <random>

#include "index/build.h"
#include "index/derive.h"
#include "index/index_set.h"
#include "index/keys.h"
#include "index/value_holders.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "recording_sink.h"
#include "repo_fixture.h"

namespace vesk {
namespace {

using test::make_edge;
using test::RepoTest;

StableId random_id(std::mt19937_64& rng) {
  StableId id;
  for (auto& b : id.bytes) b = uint8_t(rng());
  return id;
}

Value random_value(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0: return Value::integer(int64_t(rng() % 3));
    case 1: return Value::text(rng() % 2 ? "x" : "y");
    default: return Value::boolean(rng() % 2);
  }
}

Node random_node(std::mt19937_64& rng, StableId id) {
  static const char* kLabels[] = {"A", "B", "C"};
  static const char* kNames[] = {"p", "q", "r"};
  Node n;
  n.id = id;
  n.ntype = kLabels[rng() % 3];
  for (const char* name : kNames)
    if (rng() % 3 != 0) n.props.insert_or_assign(name, random_value(rng));
  if (rng() % 2) n.summary = std::to_string(rng() % 5);
  return n;
}

// Random histories on top of the fixture's repository.
class DeriveTest : public RepoTest {
 protected:
  Cid full_build() {
    const Commit& head = *repo().head_commit();
    auto built = build_index_set(*blocks_, head.nodes, head.edges);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  void random_step(std::mt19937_64& rng) {
    Transaction tx(repo());
    size_t ops = 1 + rng() % 4;
    for (size_t i = 0; i < ops; ++i) {
      int kind = nodes_.size() < 3 ? 0 : int(rng() % 8);
      if (kind <= 1) {  // add
        Node n = random_node(rng, random_id(rng));
        ASSERT_TRUE(tx.add_node(n).has_value());
        nodes_.push_back(n.id);
      } else if (kind <= 3) {  // update: a new version, maybe of another label
        ASSERT_TRUE(tx.add_node(random_node(rng, nodes_[rng() % nodes_.size()])).has_value());
      } else if (kind == 4) {  // remove
        size_t at = rng() % nodes_.size();
        tx.remove_node(nodes_[at]);
        nodes_.erase(nodes_.begin() + long(at));
      } else if (kind == 5 || edges_.empty()) {  // add an edge (now and then a self-loop)
        Edge e = make_edge(nodes_[rng() % nodes_.size()], nodes_[rng() % nodes_.size()],
                           rng() % 2 ? "knows" : "cites");
        if (rng() % 5 == 0) e.dst = e.src;
        ASSERT_TRUE(tx.add_edge(e).has_value());
        edges_.push_back(e);
      } else if (kind == 6) {  // change an edge: other type or other target
        Edge& e = edges_[rng() % edges_.size()];
        e.etype = e.etype == "knows" ? "cites" : "knows";
        if (rng() % 2) e.dst = nodes_[rng() % nodes_.size()];
        ASSERT_TRUE(tx.add_edge(e).has_value());
      } else {  // remove an edge
        size_t at = rng() % edges_.size();
        tx.remove_edge(edges_[at].id);
        edges_.erase(edges_.begin() + long(at));
      }
    }
    commit(std::move(tx));
  }

  // A commit that only adds nodes takes the incremental append, which can hand a value's
  // entry to a new node with a smaller key than an older holder's: from then on the
  // sets answer alike but may differ in bytes until the diverged entry is gone. So the
  // reads are compared after every commit, and the bytes whenever the parent's set was
  // a full build's and the commit derived its set.
  void run_history(uint64_t seed, int steps, const std::function<void()>& before_commit);

  std::vector<StableId> nodes_;
  std::vector<Edge> edges_;
};

// What the reads of an index set see: label members, the value keys present per
// property, and the adjacency trees.
struct Reads {
  std::map<std::string, Cid> labels;
  std::map<std::pair<std::string, std::string>, std::set<ProllyKey>> values;
  std::optional<Cid> outgoing, incoming;
  friend bool operator==(const Reads&, const Reads&) = default;
};

Reads reads_of(const Blockstore& store, const Cid& set_cid) {
  IndexSet set = *load_index_set(store, set_cid);
  Reads r{set.nodes_by_label, {}, set.outgoing, set.incoming};
  for (const auto& [label, props] : set.nodes_by_prop) {
    for (const auto& [name, root] : props) {
      auto cursor = prolly::Cursor::open(store, root);
      while (auto item = cursor->next()) {
        if (!*item) break;
        r.values[{label, name}].insert((*item)->first);
      }
    }
  }
  return r;
}

void DeriveTest::run_history(uint64_t seed, int steps, const std::function<void()>& before_commit) {
  std::mt19937_64 rng(seed);
  bool parent_exact = true;
  int compared = 0;
  for (int step = 0; step < steps; ++step) {
    before_commit();
    std::shared_ptr<const Commit> parent = repo().head_commit();
    test::ScopedRecordingSink sink;
    ASSERT_NO_FATAL_FAILURE(random_step(rng));
    Cid got = *repo().head_commit()->indexes, expected = full_build();
    ASSERT_EQ(reads_of(*blocks_, got), reads_of(*blocks_, expected)) << "seed " << seed << " step " << step;
    if (!parent || !sink->closed("incremental_append_indexes").empty()) {
      parent_exact = got == expected;
      continue;
    }
    // The commit derived its set (a failed derivation would have fallen back unseen).
    auto derived = derive_index_set(*blocks_, {*parent->indexes, parent->nodes, parent->edges},
                                    repo().head_commit()->nodes, repo().head_commit()->edges);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    ASSERT_EQ(*derived, got);
    if (parent_exact) {
      ASSERT_EQ(got, expected) << "seed " << seed << " step " << step;
      ++compared;
    }
    parent_exact = got == expected;
  }
  EXPECT_GT(compared, steps / 2);
}

TEST_F(DeriveTest, RandomHistoriesGiveTheFullBuildWithWarmHolders) {
  ASSERT_NO_FATAL_FAILURE(run_history(1, 150, [] {}));
}

TEST_F(DeriveTest, RandomHistoriesGiveTheFullBuildWithColdHolders) {
  ASSERT_NO_FATAL_FAILURE(run_history(2, 150, [] { holders_cache().clear(); }));
}

TEST_F(DeriveTest, ManyNodesOfOneValue) {
  // Fifty nodes of one label share one value; the entry's holder is removed or changes
  // its value again and again, so the entry walks down through the holders.
  std::mt19937_64 rng(3);
  std::vector<Node> nodes;
  Transaction tx(repo());
  for (int i = 0; i < 50; ++i) {
    Node n = test::make_node("A", {{"p", Value::integer(1)}});
    n.id = random_id(rng);
    ASSERT_TRUE(tx.add_node(n).has_value());
    nodes.push_back(n);
  }
  commit(std::move(tx));
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  for (int i = 0; i < 49; ++i) {
    if (i == 20) holders_cache().clear();
    Transaction step(repo());
    Node top = nodes.back();
    nodes.pop_back();
    if (i % 2) {
      step.remove_node(top.id);
    } else {
      top.props.insert_or_assign("p", Value::integer(2));
      ASSERT_TRUE(step.add_node(top).has_value());
    }
    std::shared_ptr<const Commit> parent = repo().head_commit();
    commit(std::move(step));
    ASSERT_EQ(*repo().head_commit()->indexes, full_build()) << i;
    if (i == 30) holders_cache().clear();
    auto derived = derive_index_set(*blocks_, {*parent->indexes, parent->nodes, parent->edges},
                                    repo().head_commit()->nodes, repo().head_commit()->edges);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    EXPECT_EQ(*derived, *repo().head_commit()->indexes);
  }
}

TEST_F(DeriveTest, AParentThatIsNotAFullBuildStillAnswersLikeOne) {
  // The incremental append hands a value's entry to a newly added node even when an
  // older node with a larger key has the same value; a full build would not.
  Node big = test::make_node("A", {{"p", Value::integer(7)}});
  big.id.bytes.fill(0xee);
  commit_nodes({big});
  Node small = test::make_node("A", {{"p", Value::integer(7)}});
  small.id.bytes.fill(0x11);
  commit_nodes({small});
  ASSERT_NE(*repo().head_commit()->indexes, full_build());

  for (int i = 0; i < 2; ++i) {
    Transaction tx(repo());
    if (i == 0) {
      Node other = test::make_node("A", {{"p", Value::integer(8)}});
      ASSERT_TRUE(tx.add_node(other).has_value());
      tx.remove_node(big.id);  // the one the entry does not name
    } else {
      tx.remove_node(small.id);  // the one it names: the value goes
    }
    commit(std::move(tx));
    EXPECT_EQ(reads_of(*blocks_, *repo().head_commit()->indexes),
              reads_of(*blocks_, full_build())) << i;
  }
  // With the diverged entry gone, the set is a full build's again.
  EXPECT_EQ(*repo().head_commit()->indexes, full_build());
}

TEST_F(DeriveTest, FallsBackToTheFullBuildWhenItCannotDerive) {
  Node a = test::make_node("A", {{"p", Value::integer(1)}});
  Node b = test::make_node("B");
  commit_nodes({a, b});
  const Commit parent = *repo().head_commit();
  IndexedMaps maps{*parent.indexes, parent.nodes, parent.edges};

  Transaction tx(repo());
  tx.remove_node(a.id);
  Node b2 = b;
  b2.summary = "changed";
  ASSERT_TRUE(tx.add_node(b2).has_value());
  commit(std::move(tx));
  const Commit child = *repo().head_commit();
  const Cid expected = full_build();

  // A parent set with fields of its own, and a parent node that is gone from the store.
  IndexSet with_extra = *load_index_set(*blocks_, *parent.indexes);
  with_extra.extra.emplace("note", Value::text("kept"));
  auto enc = encode_index_set(with_extra);
  ASSERT_TRUE(blocks_->put_trusted(enc->cid, enc->bytes).has_value());
  EXPECT_FALSE(derive_index_set(*blocks_, {enc->cid, parent.nodes, parent.edges}, child.nodes,
                                child.edges).has_value());
  auto a_cid = *prolly::lookup(*blocks_, parent.nodes, node_key(a.id));
  ASSERT_TRUE(blocks_->delete_block(*a_cid).has_value());
  EXPECT_FALSE(derive_index_set(*blocks_, maps, child.nodes, child.edges).has_value());

  // Either way the commit pipeline's call gives the full build, in one span.
  for (const Cid& parent_set : {enc->cid, *parent.indexes}) {
    test::ScopedRecordingSink sink;
    auto got = update_index_set(*blocks_, IndexedMaps{parent_set, parent.nodes, parent.edges},
                                child.nodes, child.edges);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(sink->closed("build_index_set").size(), 1u);
  }
}

}  // namespace
}  // namespace vesk
