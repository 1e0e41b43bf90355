/*
 * Tests build_tree, which writes a prolly tree for a sorted key-to-Cid map into a blockstore and
 * returns the root Cid. keys_with_windows makes keys whose boundary windows always or never pass,
 * isolating the 16-item minimum and the forced split at 512. A large random map checks the shape
 * rules through check_shape. Other tests check that a map and a sorted entry span give the same
 * root, that bad input is refused before any store call, that chunks are stored lower levels
 * first, and that a store failure ends the build.
 */
#include "prolly/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "prolly/boundary.h"
#include "prolly/load.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::keys_with_windows;
using testing::RecordingStore;
using testing::value_of;

// A failed load records a test failure and returns an empty chunk so the calling test can
// continue.
ProllyChunk load(const Blockstore& store, const Cid& cid) {
  auto chunk = load_chunk(store, cid);
  EXPECT_TRUE(chunk.has_value()) << chunk.error().text();
  return chunk.value_or(ProllyChunk{});
}

// Maps the first n keys to value_of(i); keys must hold at least n entries.
std::map<ProllyKey, Cid> map_of(const std::vector<ProllyKey>& keys, size_t n) {
  std::map<ProllyKey, Cid> m;
  for (size_t i = 0; i < n; ++i) m.emplace(keys[i], value_of(i));
  return m;
}

// All three ways to build an empty tree give the Cid of an encoded empty leaf, and that leaf is
// actually stored.
TEST(ProllyBuild, EmptyMapGivesTheEmptyLeaf) {
  auto store = std::make_shared<MemoryBlockstore>();
  auto expected = encode_chunk(ProllyChunk::make_leaf({}));
  ASSERT_TRUE(expected.has_value());
  auto a = build_tree(*store, std::map<ProllyKey, Cid>{});
  auto b = build_tree(*store, std::span<const ProllyEntry>{});
  auto c = empty_tree(*store);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, expected->cid);
  EXPECT_EQ(*b, expected->cid);
  EXPECT_EQ(*c, expected->cid);
  EXPECT_TRUE(store->has(*a).value());
}

TEST(ProllyBuild, NoBoundaryBeforeSixteenItems) {
  // Windows pass everywhere from item 4 on: nothing may close before item 16.
  auto keys = keys_with_windows(17, [](size_t) { return true; });
  auto store = std::make_shared<MemoryBlockstore>();
  // With 1 to 15 items, no boundary may close a chunk, so the root is a single leaf holding every
  // entry.
  for (size_t n = 1; n <= 15; ++n) {
    auto root = build_tree(*store, map_of(keys, n));
    ASSERT_TRUE(root.has_value());
    ProllyChunk chunk = load(*store, *root);
    EXPECT_TRUE(chunk.leaf);
    EXPECT_EQ(chunk.entries.size(), n);
  }
  // With 17 items, the window at item 16 closes the first leaf at its minimum size, leaving 1 item
  // in a second leaf; the parent's one boundary is keys[16], the second leaf's first key.
  auto root = build_tree(*store, map_of(keys, 17));
  ASSERT_TRUE(root.has_value());
  ProllyChunk top = load(*store, *root);
  ASSERT_FALSE(top.leaf);
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.boundaries, std::vector<ProllyKey>{keys[16]});
  EXPECT_EQ(load(*store, top.children[0]).entries.size(), 16u);
  EXPECT_EQ(load(*store, top.children[1]).entries.size(), 1u);
}

TEST(ProllyBuild, ForcedBoundaryAtFiveHundredTwelve) {
  // No window ever passes, so the only split left is the size limit.
  auto keys = keys_with_windows(513, [](size_t) { return false; });
  auto store = std::make_shared<MemoryBlockstore>();

  auto full = build_tree(*store, map_of(keys, 512));
  ASSERT_TRUE(full.has_value());
  ProllyChunk leaf = load(*store, *full);
  EXPECT_TRUE(leaf.leaf);
  EXPECT_EQ(leaf.entries.size(), 512u);

  // 513 items split as 512 + 1, with keys[512] opening the second leaf.
  auto over = build_tree(*store, map_of(keys, 513));
  ASSERT_TRUE(over.has_value());
  ProllyChunk top = load(*store, *over);
  ASSERT_FALSE(top.leaf);
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.boundaries, std::vector<ProllyKey>{keys[512]});
  // The first leaf has the same content as the single 512-entry leaf built above, so its Cid is
  // equal.
  EXPECT_EQ(top.children[0], *full);  // the first leaf is the 512-entry chunk
  ProllyChunk second = load(*store, top.children[1]);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].key, keys[512]);
}

// Checks the shape rules of a built tree below `cid`: leaves all at the same depth,
// every chunk but the last of its level holding 16 to 512 items (the last 1 to 512),
// and each boundary equal to the smallest key under the child it opens. Returns the
// smallest key under `cid`.
ProllyKey check_shape(const Blockstore& store, const Cid& cid, size_t depth, bool last,
                      std::set<size_t>& leaf_depths) {
  ProllyChunk c = load(store, cid);
  // Items are entries in a leaf and child Cids in an inner chunk; both counts obey the same
  // limits.
  size_t items = c.leaf ? c.entries.size() : c.children.size();
  EXPECT_LE(items, kMaxChunkItems);
  EXPECT_GE(items, last ? 1u : kMinChunkItems);
  if (c.leaf) {
    leaf_depths.insert(depth);
    return c.entries.empty() ? ProllyKey{} : c.entries.front().key;
  }
  ProllyKey first{};
  for (size_t i = 0; i < c.children.size(); ++i) {
    // Only the rightmost path may hold a short chunk: a child is last only when its parent is last
    // and it is the parent's final child.
    bool child_last = last && i + 1 == c.children.size();
    ProllyKey smallest = check_shape(store, c.children[i], depth + 1, child_last, leaf_depths);
    if (i == 0) {
      first = smallest;
    } else {
      // Boundary i-1 opens child i, so it must equal that child's smallest key; child 0 has no
      // boundary of its own.
      EXPECT_EQ(c.boundaries[i - 1], smallest);
    }
  }
  return first;
}

TEST(ProllyBuild, LargeTreeKeepsItsShapeRules) {
  std::mt19937_64 rng(5);
  auto map = testing::random_map(rng, 40000);
  auto store = std::make_shared<MemoryBlockstore>();
  auto root = build_tree(*store, map);
  ASSERT_TRUE(root.has_value());
  std::set<size_t> leaf_depths;
  ProllyChunk top = load(*store, *root);
  ASSERT_FALSE(top.leaf);
  EXPECT_GE(top.children.size(), 2u);
  // Depth starts at 0, and the smallest key found from the root must be the map's first key.
  EXPECT_EQ(check_shape(*store, *root, 0, true, leaf_depths), map.begin()->first);
  ASSERT_EQ(leaf_depths.size(), 1u);
  EXPECT_GE(*leaf_depths.begin(), 2u);  // 40000 entries need three levels
}

TEST(ProllyBuild, SortedEntriesAndMapGiveTheSameRoot) {
  std::mt19937_64 rng(3);
  auto map = testing::random_map(rng, 3000);
  std::vector<ProllyEntry> entries;
  for (const auto& [k, v] : map) entries.push_back({k, v});
  auto store = std::make_shared<MemoryBlockstore>();
  auto a = build_tree(*store, map);
  // The same content given as a map and as a sorted span must give one root Cid.
  auto b = build_tree(*store, entries);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ProllyBuild, UnsortedOrRepeatedEntriesAreRefused) {
  RecordingStore store;
  std::vector<ProllyEntry> swapped = {{key_of(2), value_of(2)}, {key_of(1), value_of(1)}};
  std::vector<ProllyEntry> repeated = {{key_of(1), value_of(1)}, {key_of(1), value_of(2)}};
  // One case is out of order and one repeats a key; each must fail as an encode error.
  for (const auto& entries : {swapped, repeated}) {
    auto root = build_tree(store, entries);
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(root.error().is(CodecCode::kEncode));
    // The error text names the second entry's key, the one that broke strict ascending order.
    EXPECT_NE(root.error().text().find(entries[1].key.to_text()), std::string::npos);
  }
  // Neither failed build stored anything, so the input is checked before any chunk is put.
  EXPECT_TRUE(store.puts.empty());
}

TEST(ProllyBuild, StoresEveryChunkLowerLevelsFirst) {
  std::mt19937_64 rng(8);
  auto map = testing::random_map(rng, 20000);
  RecordingStore store;
  auto root = build_tree(store, map);
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(store.puts.back(), *root);
  // Chunk height by Cid, known for every chunk when it is put (children come first).
  std::map<Cid, int> height;
  int last_height = 0;
  for (const Cid& cid : store.puts) {
    ProllyChunk c = load(store, cid);
    // Leaves have height 0 and an inner chunk is one higher than its first child; height.at throws
    // if that child was not put earlier.
    int h = c.leaf ? 0 : height.at(c.children.front()) + 1;
    height[cid] = h;
    // Heights never decrease along the put order, so levels are stored bottom-up and the root
    // comes last.
    EXPECT_GE(h, last_height);
    last_height = h;
  }
  EXPECT_GE(last_height, 2);
  // A second build of the same map puts every chunk again.
  size_t first_puts = store.puts.size();
  ASSERT_TRUE(build_tree(store, map).has_value());
  // The second build puts every chunk again rather than skipping blocks the store already has.
  EXPECT_EQ(store.puts.size(), 2 * first_puts);
}

TEST(ProllyBuild, StoreFailureEndsTheBuild) {
  std::mt19937_64 rng(9);
  auto map = testing::random_map(rng, 5000);
  RecordingStore store;
  // Puts after the tenth fail; the build must stop at that failure and return the store's error
  // text unchanged.
  store.fail_after = 10;
  auto root = build_tree(store, map);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().text(), "store: io: disk full");
  EXPECT_EQ(store.puts.size(), 10u);
}

}  // namespace
}  // namespace vesk::prolly
