/*
 * Checks Cursor, which walks a tree's entries from a root Cid: next() returns an error, an empty
 * item at the end, or the next key and value. The tests compare a full walk of a multi-level tree
 * with its source map, call next() past the end, and hide chunks in a RecordingStore to see how
 * open and next report a missing chunk.
 */
#include "prolly/cursor.h"

#include <gtest/gtest.h>

#include <random>

#include "prolly/build.h"
#include "prolly/load.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::RecordingStore;

// Every entry the cursor yields, in order; fails the test on an error.
std::vector<Cursor::Item> walk(const Blockstore& store, const Cid& root) {
  std::vector<Cursor::Item> out;
  auto cursor = Cursor::open(store, root);
  EXPECT_TRUE(cursor.has_value()) << cursor.error().text();
  if (!cursor) return out;
  while (true) {
    auto item = cursor->next();
    EXPECT_TRUE(item.has_value()) << item.error().text();
    // Stops on an error as well as at the end, so a failed walk returns the items read so far.
    if (!item || !*item) break;
    out.push_back(**item);
  }
  return out;
}

TEST(ProllyCursor, WalksAMultiLevelTreeInOrder) {
  std::mt19937_64 rng(12);
  auto map = testing::random_map(rng, 50000);
  MemoryBlockstore store;
  auto root = build_tree(store, map);
  ASSERT_TRUE(root.has_value());
  auto top = load_chunk(store, *root);
  ASSERT_TRUE(top.has_value());
  // An internal root makes the walk cross from leaf to leaf instead of reading one leaf.
  ASSERT_FALSE(top->leaf);

  std::vector<Cursor::Item> expected(map.begin(), map.end());
  EXPECT_EQ(walk(store, *root), expected);
}

TEST(ProllyCursor, EndIsStable) {
  MemoryBlockstore store;
  auto empty = empty_tree(store);
  ASSERT_TRUE(empty.has_value());
  auto cursor = Cursor::open(store, *empty);
  ASSERT_TRUE(cursor.has_value());
  // After the end, each further call still succeeds with no item.
  for (int i = 0; i < 3; ++i) {
    auto item = cursor->next();
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->has_value());
  }
}

TEST(ProllyCursor, MissingChunks) {
  std::mt19937_64 rng(13);
  RecordingStore store;
  // About ten leaves under one root.
  auto root = build_tree(store, testing::random_map(rng, 600));
  ASSERT_TRUE(root.has_value());

  // With the root hidden, open itself fails and names the root's Cid, so opening reads the root.
  store.hidden = {*root};
  auto opened = Cursor::open(store, *root);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "store: not found: " + root->to_text());

  // A leaf missing in the middle: the walk yields what comes before it, then fails
  // naming the leaf, and keeps failing.
  store.hidden.clear();
  auto top = load_chunk(store, *root);
  ASSERT_TRUE(top.has_value());
  // At least three children keep the hidden second leaf between the readable first leaf and later
  // ones.
  ASSERT_GE(top->children.size(), 3u);
  auto second = load_chunk(store, top->children[1]);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->leaf);
  store.hidden = {top->children[1]};
  auto cursor = Cursor::open(store, *root);
  ASSERT_TRUE(cursor.has_value());
  auto first = load_chunk(store, top->children[0]);
  ASSERT_TRUE(first.has_value());
  for (size_t i = 0; i < first->entries.size(); ++i) {
    auto item = cursor->next();
    ASSERT_TRUE(item.has_value() && item->has_value());
  }
  // The failure is sticky: later calls fail too, each naming the hidden leaf.
  for (int i = 0; i < 2; ++i) {
    auto item = cursor->next();
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().cid(), top->children[1]);
  }
}

}  // namespace
}  // namespace vesk::prolly
