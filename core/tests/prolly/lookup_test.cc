#include "prolly/lookup.h"

#include <gtest/gtest.h>

#include <random>

#include "prolly/build.h"
#include "prolly/chunk.h"
#include "prolly/load.h"
#include "prolly_test_util.h"
#include "vesk/codec/cbor_writer.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::RecordingStore;
using testing::value_of;

Cid put_chunk(Blockstore& store, const ProllyChunk& chunk) {
  auto enc = encode_chunk(chunk);
  EXPECT_TRUE(enc.has_value());
  EXPECT_TRUE(store.put_trusted(enc->cid, enc->bytes).has_value());
  return enc->cid;
}

std::optional<Cid> found(const Blockstore& store, const Cid& root, const ProllyKey& key) {
  auto r = lookup(store, root, key);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(std::nullopt);
}

TEST(ProllyLookup, RoutesByBoundaries) {
  // Written by hand, so routing is checked apart from the builder:
  // root [boundary 5] -> leaf {1, 2} | leaf {5, 6}.
  MemoryBlockstore store;
  Cid left = put_chunk(store, ProllyChunk::make_leaf({{key_of(1), value_of(1)},
                                                      {key_of(2), value_of(2)}}));
  Cid right = put_chunk(store, ProllyChunk::make_leaf({{key_of(5), value_of(5)},
                                                       {key_of(6), value_of(6)}}));
  Cid root = put_chunk(store, ProllyChunk::make_internal({key_of(5)}, {left, right}));

  EXPECT_EQ(found(store, root, key_of(5)), value_of(5));  // equal to the boundary: right
  EXPECT_EQ(found(store, root, key_of(6)), value_of(6));
  EXPECT_EQ(found(store, root, key_of(1)), value_of(1));  // below the boundary: left
  EXPECT_EQ(found(store, root, key_of(2)), value_of(2));
  for (uint64_t absent : {0, 3, 4, 7}) EXPECT_EQ(found(store, root, key_of(absent)), std::nullopt);
}

// Every boundary key of every internal chunk under `cid`.
void collect_boundaries(const Blockstore& store, const Cid& cid, std::vector<ProllyKey>& out) {
  auto chunk = load_chunk(store, cid);
  ASSERT_TRUE(chunk.has_value());
  if (chunk->leaf) return;
  out.insert(out.end(), chunk->boundaries.begin(), chunk->boundaries.end());
  for (const Cid& child : chunk->children) collect_boundaries(store, child, out);
}

TEST(ProllyLookup, FindsKeysOfAMultiLevelTree) {
  std::mt19937_64 rng(21);
  auto map = testing::random_map(rng, 30000);
  MemoryBlockstore store;
  auto root = build_tree(store, map);
  ASSERT_TRUE(root.has_value());

  // Keys equal to a boundary at any level, and keys just beside them.
  std::vector<ProllyKey> boundaries;
  collect_boundaries(store, *root, boundaries);
  ASSERT_GT(boundaries.size(), 400u);  // leaves and a level of internal chunks
  for (const ProllyKey& b : boundaries) {
    ASSERT_EQ(found(store, *root, b), map.at(b)) << b.to_text();
    ProllyKey beside = b;
    beside.bytes[15] ^= 1;
    EXPECT_EQ(found(store, *root, beside).has_value(), map.contains(beside));
  }
  // A sample of all keys, the smallest included, and keys outside the map.
  size_t i = 0;
  for (const auto& [k, v] : map) {
    if (i++ % 16 == 0) ASSERT_EQ(found(store, *root, k), v) << k.to_text();
  }
  EXPECT_EQ(found(store, *root, ProllyKey{}), std::nullopt);  // below everything
  for (int j = 0; j < 500; ++j) {
    ProllyKey k = testing::random_key(rng);
    EXPECT_EQ(found(store, *root, k).has_value(), map.contains(k));
  }
}

TEST(ProllyLookup, SmallAndEmptyTrees) {
  MemoryBlockstore store;
  std::map<ProllyKey, Cid> map;
  for (uint64_t i = 1; i <= 10; ++i) map.emplace(key_of(2 * i), value_of(i));
  auto root = build_tree(store, map);
  auto empty = empty_tree(store);
  ASSERT_TRUE(root && empty);
  EXPECT_EQ(found(store, *root, key_of(4)), value_of(2));
  EXPECT_EQ(found(store, *root, key_of(5)), std::nullopt);
  EXPECT_EQ(found(store, *empty, key_of(4)), std::nullopt);
}

TEST(ProllyLookup, MissingOrUndecodableChunks) {
  std::mt19937_64 rng(4);
  RecordingStore store;
  auto root = build_tree(store, testing::random_map(rng, 2000));
  ASSERT_TRUE(root.has_value());
  auto top = load_chunk(store, *root);
  ASSERT_TRUE(top.has_value());
  ASSERT_FALSE(top->leaf);

  // The root missing.
  store.hidden = {*root};
  auto r = lookup(store, *root, key_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StoreCode::kNotFound));
  EXPECT_EQ(r.error().text(), "store: not found: " + root->to_text());

  // A child missing: the error names the child.
  store.hidden = {top->children.back()};
  r = lookup(store, *root, top->boundaries.back());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cid(), top->children.back());

  // A block that is not a chunk.
  store.hidden.clear();
  std::string node = *encode_value(Value::map({{"_kind", Value::text("node")}}));
  Cid bad = Cid::of_block(as_bytes(node));
  ASSERT_TRUE(store.put_trusted(bad, Bytes(node)).has_value());
  r = lookup(store, bad, key_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "codec: decode: missing field `leaf`");
}

TEST(ProllyLookup, ChunkPointingAtItselfIsAnError) {
  // A forged store entry: an internal chunk whose child is its own Cid.
  RecordingStore store;
  auto enc = encode_chunk(ProllyChunk::make_internal({}, {value_of(1)}));
  ASSERT_TRUE(enc.has_value());
  ASSERT_TRUE(store.put_trusted(value_of(1), enc->bytes).has_value());
  auto r = lookup(store, value_of(1), key_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "codec: decode: prolly tree deeper than 64 levels");
}

}  // namespace
}  // namespace vesk::prolly
