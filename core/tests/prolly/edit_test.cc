/*
 * Checks that applying upserts and removals to a stored prolly tree gives the same root Cid as
 * building the resulting map from scratch, whatever the sizes, batch order or mix of edits. Each
 * parameterized test runs against both `apply_edits` and `apply_edits_rebuild`, calling whichever
 * one `GetParam()` returns. The failure tests hide blocks in a `RecordingStore` and expect the
 * not-found error to carry the Cid of the missing chunk. The last test applies the incremental
 * edit to a hand-written tree whose leaves sit at two different depths.
 */
#include "prolly/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "prolly/build.h"
#include "prolly/chunk.h"
#include "prolly/load.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::RecordingStore;
using testing::value_of;

using Map = std::map<ProllyKey, Cid>;
using Keys = std::set<ProllyKey>;

// On failure the test is marked failed but keeps running: the empty `Cid{}` it returns then fails
// the comparison that follows.
Cid build(Blockstore& store, const Map& map) {
  auto root = build_tree(store, map);
  EXPECT_TRUE(root.has_value()) << root.error().text();
  return root.value_or(Cid{});
}

using EditFn = Result<Cid> (*)(Blockstore&, const Cid&, const Map&, const Keys&);

// Every behaviour holds for the incremental edit and for the rebuilding reference.
class ProllyEdit : public ::testing::TestWithParam<EditFn> {
 protected:
  // Runs whichever edit function the suite was instantiated with, checking its result in the same
  // way `build` does.
  Cid edit(Blockstore& store, const Cid& root, const Map& upserts, const Keys& removals) {
    auto r = GetParam()(store, root, upserts, removals);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(Cid{});
  }
};

// An empty edit must hand back the very same root, even for the empty tree (n = 0).
TEST_P(ProllyEdit, EmptyEditSetKeepsTheRoot) {
  std::mt19937_64 rng(1);
  MemoryBlockstore store;
  for (size_t n : {0u, 10u, 5000u}) {
    Cid root = build(store, testing::random_map(rng, n));
    EXPECT_EQ(edit(store, root, {}, {}), root) << n;
  }
}

// Removing every key must reach exactly the root that `build` gives for an empty map.
TEST_P(ProllyEdit, RemovingEveryKeyGivesTheEmptyTree) {
  std::mt19937_64 rng(2);
  MemoryBlockstore store;
  Map map = testing::random_map(rng, 5000);
  Keys all;
  for (const auto& [k, v] : map) all.insert(k);
  Cid empty = build(store, {});
  EXPECT_EQ(edit(store, build(store, map), {}, all), empty);
}

// The keys are the even numbers 0 to 198, so key 10 is present and key 11 is absent. The first
// edit upserts 10 and also removes 10 and 11: 10 takes the new value and the absent 11 is ignored.
TEST_P(ProllyEdit, UpsertWinsOverRemovalAndAbsentRemovalsChangeNothing) {
  MemoryBlockstore store;
  Map map;
  for (uint64_t i = 0; i < 100; ++i) map.emplace(key_of(2 * i), value_of(i));
  Cid root = build(store, map);

  Map expected = map;
  expected[key_of(10)] = value_of(1000);
  EXPECT_EQ(edit(store, root, {{key_of(10), value_of(1000)}}, {key_of(10), key_of(11)}),
            build(store, expected));
  // Key 11 is now both upserted and removed, and the upsert wins, so 11 is inserted.
  expected[key_of(11)] = value_of(1001);
  EXPECT_EQ(edit(store, root, {{key_of(10), value_of(1000)}, {key_of(11), value_of(1001)}},
                 {key_of(10), key_of(11)}),
            build(store, expected));
  // Keys 1, 3 and 1001 are not in the map, so removing them must leave the root unchanged.
  EXPECT_EQ(edit(store, root, {}, {key_of(1), key_of(3), key_of(1001)}), root);
}

// Inserts the map in random batches, starting from the empty tree, and expects the same root as a
// single fresh build.
TEST_P(ProllyEdit, InsertionOrderDoesNotMatter) {
  std::mt19937_64 rng(3);
  Map map = testing::random_map(rng, 4000);
  std::vector<std::pair<ProllyKey, Cid>> shuffled(map.begin(), map.end());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  MemoryBlockstore store;
  Cid root = build(store, {});
  size_t i = 0;
  while (i < shuffled.size()) {
    // Each batch holds 1 to 700 entries, clamped to what remains. For example, with 150 entries
    // left and a draw of 400, the batch is 150.
    size_t batch = std::min<size_t>(1 + rng() % 700, shuffled.size() - i);
    Map upserts(shuffled.begin() + i, shuffled.begin() + i + batch);
    root = edit(store, root, upserts, {});
    i += batch;
  }
  EXPECT_EQ(root, build(store, map));
}

TEST_P(ProllyEdit, MatchesAFreshBuild) {
  std::mt19937_64 rng(4);
  MemoryBlockstore store;
  for (int round = 0; round < 12; ++round) {
    Map map = testing::random_map(rng, rng() % 4000);
    Cid root = build(store, map);
    Map upserts;
    Keys removals;
    std::vector<ProllyKey> keys;
    for (const auto& [k, v] : map) keys.push_back(k);
    size_t edits = 1 + rng() % 200;
    for (size_t e = 0; e < edits; ++e) {
      // Cases 1 and 2 take an index modulo `keys.size()`, which would divide by zero on an empty
      // map, so an empty map only ever gets new random keys.
      switch (keys.empty() ? 0 : rng() % 3) {
        case 0: upserts[testing::random_key(rng)] = value_of(rng()); break;
        case 1: upserts[keys[rng() % keys.size()]] = value_of(rng()); break;
        default: removals.insert(keys[rng() % keys.size()]); break;
      }
    }
    // Removals are applied before upserts, so a key in both ends with the upserted value, as the
    // test above requires.
    Map expected = map;
    for (const ProllyKey& k : removals) expected.erase(k);
    for (const auto& [k, v] : upserts) expected[k] = v;
    ASSERT_EQ(edit(store, root, upserts, removals), build(store, expected)) << round;
  }
}

// With the root hidden, the edit must fail and the error text must name the root Cid.
TEST_P(ProllyEdit, MissingOldRoot) {
  RecordingStore store;
  Cid root = build(store, {{key_of(1), value_of(1)}});
  store.hidden = {root};
  auto r = GetParam()(store, root, {{key_of(2), value_of(2)}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: not found: " + root.to_text());
}

TEST_P(ProllyEdit, MissingChunkUnderTheEditIsNamed) {
  std::mt19937_64 rng(5);
  RecordingStore store;
  Map map = testing::random_map(rng, 5000);
  Cid root = build(store, map);
  // The last leaf: the one an insert above every key lands in.
  Cid last = root;
  // Follows the last child at each internal level until it reaches a leaf.
  while (true) {
    auto chunk = load_chunk(store, last);
    ASSERT_TRUE(chunk.has_value());
    if (chunk->leaf) break;
    last = chunk->children.back();
  }
  store.hidden = {last};
  // All sixteen bytes are 0xff, the largest possible key, so the insert routes to the last leaf.
  ProllyKey above = key_of(~0ULL, ~0ULL);
  auto r = GetParam()(store, root, {{above, value_of(1)}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: not found: " + last.to_text());
}

// The first value runs as "Incremental" and the second as "Rebuild".
INSTANTIATE_TEST_SUITE_P(Variants, ProllyEdit,
                         ::testing::Values(&apply_edits, &apply_edits_rebuild),
                         [](const ::testing::TestParamInfo<EditFn>& info) {
                           return info.index == 0 ? "Incremental" : "Rebuild";
                         });

// The root has boundary 5. Its right child is an internal chunk with no boundaries and one child.
// Only `apply_edits` is tested here: it removes key 1 and adds key 7.
TEST(ProllyEditIncremental, TreeWithLeavesAtTwoDepthsIsRebuilt) {
  // Not something this system writes, but readable: root -> [leaf {1, 2}, internal ->
  // [leaf {5, 6}]]. The edit must still give the map's fresh build.
  MemoryBlockstore store;
  // Encodes the chunk, stores it under its own Cid and returns that Cid for use as a child
  // reference.
  auto put = [&](const ProllyChunk& c) {
    auto enc = encode_chunk(c).value();
    EXPECT_TRUE(store.put_trusted(enc.cid, enc.bytes).has_value());
    return enc.cid;
  };
  Cid low = put(ProllyChunk::make_leaf({{key_of(1), value_of(1)}, {key_of(2), value_of(2)}}));
  Cid high = put(ProllyChunk::make_leaf({{key_of(5), value_of(5)}, {key_of(6), value_of(6)}}));
  Cid middle = put(ProllyChunk::make_internal({}, {high}));
  Cid root = put(ProllyChunk::make_internal({key_of(5)}, {low, middle}));

  auto got = apply_edits(store, root, {{key_of(7), value_of(7)}}, {key_of(1)});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Map expected = {{key_of(2), value_of(2)}, {key_of(5), value_of(5)},
                  {key_of(6), value_of(6)}, {key_of(7), value_of(7)}};
  EXPECT_EQ(*got, build(store, expected));
}

}  // namespace
}  // namespace vesk::prolly
