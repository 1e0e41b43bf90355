/*
 * Tests the search for lowest common ancestors in the operation graph: common_ancestor on a list
 * of heads, operation_ancestors, and AncestorIndex::lowest_common compared with a brute-force
 * definition. OpGraph writes operations into a memory blockstore, all pointing at one encoded
 * empty View, and lets the tests refer to them by name. The salt goes into each operation's time,
 * so the same graph shape yields different Cids. This matters because common_ancestor is expected
 * to return the smallest Cid when there are several lowest common ancestors.
 */
#include "repo/lca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk {
namespace {

// Stores operations named by their description, each with the given parents. The salt
// (the operations' time) reshuffles the Cid order of the same graph.
class OpGraph {
 public:
  // The empty View is encoded and stored once, and every operation added later refers to its Cid.
  explicit OpGraph(uint64_t salt = 0) : salt_(salt) {
    auto view = encode_view(View{});
    view_ = view->cid;
    EXPECT_TRUE(store_.put_trusted(view->cid, view->bytes).has_value());
  }
  Cid add(const std::string& name, const std::vector<std::string>& parents = {}) {
    Operation op;
    op.view = view_;
    op.description = name;
    op.time = salt_;
    // ops_.at throws for a parent name that has not been added yet, so parents have to be added
    // before their children.
    for (const auto& p : parents) op.parents.push_back(ops_.at(p));
    auto enc = encode_operation(op);
    EXPECT_TRUE(store_.put_trusted(enc->cid, enc->bytes).has_value());
    // A repeated name replaces the earlier entry in ops_; the Cid stored before stays in the
    // blockstore.
    ops_[name] = enc->cid;
    return enc->cid;
  }
  const Cid& operator[](const std::string& name) const { return ops_.at(name); }
  MemoryBlockstore& store() { return store_; }

 private:
  uint64_t salt_;
  MemoryBlockstore store_;
  Cid view_;
  std::map<std::string, Cid> ops_;
};

// The expected answer comes from `lowest` by taking its smallest Cid. With two incomparable lowest
// ancestors p and q, the answer depends on how the salt orders their Cids.
TEST(CommonAncestor, LowestCommonAncestorOfForkedHistories) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> ops;  // parents first
    std::vector<std::string> heads;
    // The lowest common ancestors; the smallest Cid among them is the answer. Empty:
    // no common ancestor.
    std::vector<std::string> lowest;
  };
  const Case cases[] = {
      {"fork point below the root dominates the root",
       {{"root", {}}, {"x", {"root"}}, {"a", {"x"}}, {"b", {"x"}}},
       {"a", "b"},
       {"x"}},
      {"one head is an ancestor of the other",
       {{"root", {}}, {"a", {"root"}}, {"b", {"a"}}},
       {"b", "a"},
       {"a"}},
      {"two incomparable lowest common ancestors",
       {{"root", {}}, {"p", {"root"}}, {"q", {"root"}}, {"m1", {"p", "q"}}, {"m2", {"q", "p"}}},
       {"m1", "m2"},
       {"p", "q"}},
      {"three heads meet at the root",
       {{"root", {}}, {"x", {"root"}}, {"a", {"x"}}, {"b", {"x"}}, {"c", {"root"}}},
       {"a", "b", "c"},
       {"root"}},
      {"an earlier merge in one head's history",
       {{"root", {}}, {"a", {"root"}}, {"b", {"root"}}, {"m", {"a", "b"}}, {"c", {"m"}}, {"d", {"a"}}},
       {"c", "d"},
       {"a"}},
      {"two separate roots share nothing",
       {{"r1", {}}, {"r2", {}}, {"a", {"r1"}}},
       {"a", "r2"},
       {}},
  };
  // Each graph under several salts, so that the answer is sometimes the smallest common
  // operation and sometimes not.
  for (const Case& c : cases) {
    // Eight salts per graph, so each shape runs with eight different Cid orders.
    for (uint64_t salt = 0; salt < 8; ++salt) {
      SCOPED_TRACE(std::string(c.name) + ", salt " + std::to_string(salt));
      OpGraph g(salt);
      for (const auto& [name, parents] : c.ops) g.add(name, parents);
      std::vector<Cid> heads;
      for (const auto& h : c.heads) heads.push_back(g[h]);
      std::optional<Cid> expected;
      for (const auto& l : c.lowest) {
        // Keeps the smallest Cid among the listed lowest ancestors; an empty list leaves
        // `expected` as nullopt.
        if (!expected || g[l] < *expected) expected = g[l];
      }
      // When the graphs share nothing the call is expected to succeed with nullopt, not to fail.
      auto got = common_ancestor(g.store(), heads);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, expected);
    }
  }
}

// The store is empty, so these results show that an empty list (nullopt) and a single head (that
// head itself) are answered without loading any block.
TEST(CommonAncestor, ShortListsLoadNothing) {
  MemoryBlockstore empty;
  Cid absent = Cid::of_block(as_bytes("not stored"));
  EXPECT_EQ(*common_ancestor(empty, {}), std::nullopt);
  EXPECT_EQ(*common_ancestor(empty, std::vector<Cid>{absent}), absent);
}

TEST(CommonAncestor, AMissingOperationEndsTheSearch) {
  OpGraph g;
  g.add("root");
  // `lost` is kept so it can be deleted after `a` has been stored with it as parent.
  Cid lost = g.add("lost", {"root"});
  g.add("a", {"lost"});
  g.add("b", {"root"});
  ASSERT_TRUE(g.store().delete_block(lost).has_value());
  auto got = common_ancestor(g.store(), std::vector<Cid>{g["b"], g["a"]});
  ASSERT_FALSE(got.has_value());
  // The search reaches the deleted operation from `a` and fails with a not-found error that names
  // it.
  EXPECT_EQ(got.error().text(), "store: not found: " + lost.to_text());
}

// The set includes m itself and everything behind it, but not `later`, which comes after m.
TEST(OperationAncestors, HoldsTheOperationAndEverythingBehindIt) {
  OpGraph g;
  g.add("root");
  g.add("a", {"root"});
  g.add("b", {"root"});
  g.add("m", {"a", "b"});
  g.add("later", {"m"});
  auto set = operation_ancestors(g.store(), g["m"]);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (std::set<Cid>{g["m"], g["a"], g["b"], g["root"]}));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The walk by generation against the definition on random histories: every operation
// that all groups reach and that is no ancestor of another such operation.
TEST(AncestorIndex, LowestCommonMatchesTheDefinitionOnRandomHistories) {
  // A fixed seed makes the forty random histories the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    OpGraph g{uint64_t(round)};
    std::vector<std::string> names;
    // Each history has 2 to 41 operations.
    const int size = 2 + int(rng() % 40);
    for (int i = 0; i < size; ++i) {
      std::vector<std::string> parents;
      if (i > 0) {
        // Each later operation draws one to three parents from the operations before it, dropping
        // repeats, so the graph never has a cycle.
        const int count = 1 + int(rng() % 3);
        for (int p = 0; p < count; ++p) {
          const std::string& parent = names[rng() % names.size()];
          if (std::find(parents.begin(), parents.end(), parent) == parents.end())
            parents.push_back(parent);
        }
      }
      names.push_back("op" + std::to_string(i));
      g.add(names.back(), parents);
    }
    // Two to four groups, each holding one or two operations drawn at random; a group may repeat
    // an operation.
    std::vector<std::vector<Cid>> groups(2 + rng() % 3);
    for (auto& group : groups)
      for (int k = 0, n = 1 + int(rng() % 2); k < n; ++k) group.push_back(g[names[rng() % names.size()]]);

    // `common` becomes the intersection, over all groups, of the union of each group's ancestor
    // sets.
    std::set<Cid> common;
    for (size_t i = 0; i < groups.size(); ++i) {
      std::set<Cid> reach;
      for (const Cid& op : groups[i]) {
        auto a = operation_ancestors(g.store(), op);
        ASSERT_TRUE(a.has_value());
        reach.insert(a->begin(), a->end());
      }
      if (i == 0) {
        common = reach;
      } else {
        std::erase_if(common, [&](const Cid& c) { return !reach.contains(c); });
      }
    }
    // Keeps each common operation that is not an ancestor of another common operation. Since
    // `common` is a std::set, `expected` comes out in ascending Cid order, and lowest_common is
    // expected to match that order.
    std::vector<Cid> expected;
    for (const Cid& c : common) {
      bool below_another = false;
      for (const Cid& other : common) {
        if (other == c) continue;
        auto a = operation_ancestors(g.store(), other);
        below_another = below_another || a->contains(c);
      }
      if (!below_another) expected.push_back(c);
    }
    AncestorIndex index(g.store());
    auto got = index.lowest_common(groups);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

}  // namespace
}  // namespace vesk
