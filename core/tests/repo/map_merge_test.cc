/*
 * Tests three-way merging of prolly maps against a common base: merge_maps_against for maps of
 * Cids, which decides each changed key by side rank and records conflicts, and
 * merge_sidecars_against, which merges embedding buckets model by model. The helpers turn a
 * std::map into a tree with build and read it back with walk through a Cursor. The expected
 * results are written as ordinary maps and compared both by content and by root Cid. A
 * read-counting store shows that the merge reads only around the changed keys.
 */
#include "repo/map_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "prolly/build.h"
#include "prolly/cursor.h"
#include "read_counting_store.h"
#include "repo/embedding_merge.h"
#include "repo/fork_fixture.h"
#include "vesk/index/buckets.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk {
namespace {

using prolly::ProllyKey;
using test::ok;
using Map = std::map<ProllyKey, Cid>;

using CountingStore = test::ReadCountingStore;

// Writes n big-endian into bytes 12 to 15, so that key order follows numeric order; for n = 258,
// byte 14 is 1 and byte 15 is 2. The other bytes keep their default.
ProllyKey key(uint32_t n) {
  ProllyKey k;
  for (int i = 0; i < 4; ++i) k.bytes[12 + i] = uint8_t(n >> (8 * (3 - i)));
  return k;
}

// The Cid of the name's bytes, so two different names give two different values.
Cid value(std::string_view name) { return Cid::of_block(as_bytes(name)); }

Map walk(const Blockstore& store, const Cid& root) {
  Map out;
  auto cursor = ok(prolly::Cursor::open(store, root));
  while (auto item = ok(cursor.next())) out.insert(*item);
  return out;
}

// A std::map is already ordered by key, so the entries are handed to build_tree in key order.
Cid build(Blockstore& store, const Map& m) {
  std::vector<prolly::ProllyEntry> entries;
  for (const auto& [k, v] : m) entries.push_back({k, v});
  return ok(prolly::build_tree(store, std::span<const prolly::ProllyEntry>(entries)));
}

// The base holds keys 1..3 ("b1".."b3"); each side is the base with its edits
// (a value of "" removes the key). Ranks: side i has rank ranks[i].
struct Case {
  const char* name;
  std::vector<std::map<uint32_t, std::string>> side_edits;
  std::vector<uint64_t> ranks;
  std::map<uint32_t, std::string> expected;  // the merged map
  std::set<uint32_t> conflicts;               // keys recorded as conflicts
};

// Taken together, the cases expect these rules. When both sides update a key, the side with the
// higher rank wins. An update beats a delete whatever the ranks. The same change on both sides is
// no conflict. Two different adds of one new key are decided by rank, like updates.
TEST(MergeMapsAgainst, DecidesEachChangedKey) {
  const Case cases[] = {
      {"a delete on one side stays deleted", {{{1, ""}}, {{4, "n4"}}}, {0, 1},
       {{2, "b2"}, {3, "b3"}, {4, "n4"}}, {}},
      {"an update on one side survives an unrelated add", {{{2, "a2"}}, {{5, "n5"}}}, {1, 0},
       {{1, "b1"}, {2, "a2"}, {3, "b3"}, {5, "n5"}}, {}},
      {"update against update: the later side wins", {{{2, "a2"}}, {{2, "c2"}}}, {0, 1},
       {{1, "b1"}, {2, "c2"}, {3, "b3"}}, {2}},
      {"the same rule whatever the side order", {{{2, "a2"}}, {{2, "c2"}}}, {1, 0},
       {{1, "b1"}, {2, "a2"}, {3, "b3"}}, {2}},
      {"update against delete: the update wins, even when earlier", {{{3, "a3"}}, {{3, ""}}},
       {0, 1}, {{1, "b1"}, {2, "b2"}, {3, "a3"}}, {3}},
      {"delete against update, sides swapped", {{{3, ""}}, {{3, "a3"}}}, {1, 0},
       {{1, "b1"}, {2, "b2"}, {3, "a3"}}, {3}},
      {"the same change on both sides is no conflict", {{{1, "x"}, {2, ""}}, {{1, "x"}, {2, ""}}},
       {0, 1}, {{1, "x"}, {3, "b3"}}, {}},
      {"both add the same new key differently", {{{9, "a9"}}, {{9, "c9"}}}, {5, 3},
       {{1, "b1"}, {2, "b2"}, {3, "b3"}, {9, "a9"}}, {9}},
      {"three sides: one unchanged, two disagree", {{}, {{1, "a1"}}, {{1, "c1"}, {2, ""}}},
       {2, 0, 1}, {{1, "c1"}, {3, "b3"}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBlockstore store;
    const Map base_map{{key(1), value("b1")}, {key(2), value("b2")}, {key(3), value("b3")}};
    const Cid base = build(store, base_map);
    std::vector<MergeSide> sides;
    for (size_t i = 0; i < c.side_edits.size(); ++i) {
      // Each side starts as a copy of the base and applies its edits; an empty string removes the
      // key.
      Map m = base_map;
      for (const auto& [k, v] : c.side_edits[i]) {
        if (v.empty()) {
          m.erase(key(k));
        } else {
          m.insert_or_assign(key(k), value(v));
        }
      }
      sides.push_back({build(store, m), c.ranks[i]});
    }
    // All sides and the base live in one store, and merge_maps_against reads them from there.
    ThreeWayMerged merged = ok(merge_maps_against(store, base, sides));
    Map expected;
    for (const auto& [k, v] : c.expected) expected.emplace(key(k), value(v));
    EXPECT_EQ(walk(store, merged.root), expected);
    std::set<ProllyKey> conflict_keys;
    for (const KeyConflict& k : merged.conflicts) {
      conflict_keys.insert(k.key);
      // Each conflict is expected to list one entry per side, and `chosen` to be the merged value,
      // or nullopt when the merged map dropped the key.
      EXPECT_EQ(k.sides.size(), sides.size());
      EXPECT_EQ(k.chosen, expected.contains(k.key) ? std::optional(expected.at(k.key))
                                                   : std::nullopt);
    }
    std::set<ProllyKey> want;
    for (uint32_t k : c.conflicts) want.insert(key(k));
    EXPECT_EQ(conflict_keys, want);
    // The merged tree is what a fresh build of the merged map gives.
    EXPECT_EQ(merged.root, build(store, expected));
  }
}

// The base has 50,000 keys at multiples of 7. Side a updates key 700 and deletes key 140,000; side
// b adds key 280,001, which is not a multiple of 7 and so is new.
TEST(MergeMapsAgainst, ReadsAroundTheChangesOnly) {
  CountingStore store;
  Map base_map;
  for (uint32_t i = 0; i < 50'000; ++i) base_map.emplace(key(i * 7), value(std::to_string(i)));
  const Cid base = build(store, base_map);
  Map a = base_map, b = base_map;
  a.insert_or_assign(key(7 * 100), value("a"));
  a.erase(key(7 * 20'000));
  b.emplace(key(7 * 40'000 + 1), value("b"));
  std::vector<MergeSide> sides{{build(store, a), 0}, {build(store, b), 1}};

  // The count is reset after all the builds, so only the merge's own reads are counted.
  store.gets = 0;
  ThreeWayMerged merged = ok(merge_maps_against(store, base, sides));
  // A full read of one map alone is several hundred chunks.
  EXPECT_LT(store.gets, 80u);
  Map expected = a;
  expected.emplace(key(7 * 40'000 + 1), value("b"));
  EXPECT_EQ(merged.root, build(store, expected));
  EXPECT_TRUE(merged.conflicts.empty());
}

// Builds a bucket holding one single-value f32 vector per named model.
EmbeddingBucket bucket_of(std::initializer_list<std::pair<const char*, float>> models) {
  EmbeddingBucket b;
  for (const auto& [model, x] : models) {
    Embedding e;
    e.model = model;
    e.dim = 1;
    float v = x;
    e.vector = encode_vector_f32(std::span<const float>(&v, 1));
    b.entries.push_back({model, e});
  }
  return b;
}

// Encodes the bucket and stores it under its Cid, which is what the sidecar maps hold as values.
Cid put_bucket(Blockstore& store, EmbeddingBucket b) {
  auto enc = ok(encode_embedding_bucket(std::move(b)));
  EXPECT_TRUE(store.put_trusted(enc.cid, enc.bytes).has_value());
  return enc.cid;
}

TEST(MergeSidecarsAgainst, MergesOneNodeVersionsBucketModelByModel) {
  MemoryBlockstore store;
  const Cid base_bucket = put_bucket(store, bucket_of({{"m", 1.0f}}));
  const Cid base = build(store, {{key(1), base_bucket}});
  // Side 0 adds model "a" and rewrites "m"; side 1 adds model "b" and rewrites "m" too.
  const Cid left = put_bucket(store, bucket_of({{"a", 2.0f}, {"m", 3.0f}}));
  const Cid right = put_bucket(store, bucket_of({{"b", 4.0f}, {"m", 5.0f}}));
  // Side 0 has rank 1 and side 1 rank 0. Both sides rewrote "m", so side 0's value (3.0) is
  // expected to win, while the models "a" and "b", each added on one side only, are both kept.
  std::vector<MergeSide> sides{{build(store, {{key(1), left}}), 1},
                               {build(store, {{key(1), right}}), 0}};
  SidecarMerged merged = ok(merge_sidecars_against(store, base, sides));
  const Cid expected = put_bucket(store, bucket_of({{"a", 2.0f}, {"b", 4.0f}, {"m", 3.0f}}));
  EXPECT_EQ(walk(store, merged.root), (Map{{key(1), expected}}));
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(merged.conflicts[0].model, "m");
  EXPECT_EQ(merged.conflicts[0].chosen, expected);
  // The conflict lists each side's bucket Cid in side order, and `chosen` is the Cid of the merged
  // bucket.
  EXPECT_EQ(merged.conflicts[0].sides, (std::vector<std::optional<Cid>>{left, right}));
}

}  // namespace
}  // namespace vesk
