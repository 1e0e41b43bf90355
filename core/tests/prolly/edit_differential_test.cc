// The incremental edit against a fresh build of the same map: roots must be equal, so
// every chunk of the result is byte-identical to the build's. Rounds mix map sizes from
// empty to 100k, several edit sets applied one after another to the evolving tree, and
// edits of every kind and place: inserts (also below the smallest and above the largest
// key), replacements, removals of present and absent keys, removed ranges that swallow
// whole chunks, and keys both removed and upserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "prolly/build.h"
#include "prolly/edit.h"
#include "prolly/load.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::RecordingStore;
using testing::value_of;

using Map = std::map<ProllyKey, Cid>;
using Keys = std::set<ProllyKey>;

struct EditSet {
  Map upserts;
  Keys removals;
};

ProllyKey just_below(ProllyKey k) {
  for (int i = 15; i >= 0; --i) {
    if (k.bytes[size_t(i)]-- != 0) break;
  }
  return k;
}

ProllyKey just_above(ProllyKey k) {
  for (int i = 15; i >= 0; --i) {
    if (++k.bytes[size_t(i)] != 0) break;
  }
  return k;
}

EditSet random_edits(std::mt19937_64& rng, const Map& map) {
  EditSet out;
  std::vector<ProllyKey> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  auto any_key = [&] { return keys[rng() % keys.size()]; };
  size_t n = std::vector<size_t>{1, 1, 2, 5, 20, 100, 1000}[rng() % 7];
  for (size_t i = 0; i < n; ++i) {
    int kind = keys.empty() ? int(rng() % 3) : int(rng() % 10);
    switch (kind) {
      case 0: out.upserts[testing::random_key(rng)] = value_of(rng()); break;
      case 1: out.upserts[keys.empty() ? ProllyKey{} : just_below(keys.front())] = value_of(rng()); break;
      case 2: out.removals.insert(testing::random_key(rng)); break;  // almost surely absent
      case 3: out.upserts[keys.empty() ? ProllyKey{} : just_above(keys.back())] = value_of(rng()); break;
      case 4: out.upserts[any_key()] = value_of(rng()); break;
      case 5: out.removals.insert(any_key()); break;
      case 6: out.removals.insert(i % 2 ? keys.front() : keys.back()); break;
      case 7: {  // a removed range, often longer than a chunk
        size_t start = rng() % keys.size();
        size_t len = 1 + rng() % 300;
        for (size_t j = start; j < std::min(keys.size(), start + len); ++j) out.removals.insert(keys[j]);
        break;
      }
      case 8: {  // removed and upserted: the upsert wins
        ProllyKey k = any_key();
        out.removals.insert(k);
        out.upserts[k] = value_of(rng());
        break;
      }
      default: out.upserts[just_above(any_key())] = value_of(rng()); break;  // next to a key
    }
  }
  // Now and then most of the map goes, so the tree shrinks by levels.
  if (!keys.empty() && rng() % 12 == 0) {
    size_t keep = rng() % 40;
    for (size_t j = keep; j < keys.size(); ++j) out.removals.insert(keys[j]);
  }
  return out;
}

Map applied(Map map, const EditSet& edits) {
  for (const ProllyKey& k : edits.removals) map.erase(k);
  for (const auto& [k, v] : edits.upserts) map[k] = v;
  return map;
}

uint64_t base_seed() {
  const char* s = std::getenv("VESK_PROLLY_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 1;
}

TEST(ProllyEditDifferential, IncrementalEqualsFreshBuild) {
  const uint64_t seed = base_seed();
  std::mt19937_64 rng(seed);
  const std::vector<size_t> sizes = {0, 1, 15, 16, 100, 600, 3000, 10000, 30000, 100000};
  MemoryBlockstore store;
  size_t round = 0;
  for (size_t size : sizes) {
    for (int r = 0; r < (size >= 30000 ? 1 : 6); ++r, ++round) {
      Map map = testing::random_map(rng, size == 0 ? 0 : size - rng() % (size / 4 + 1));
      auto root = build_tree(store, map);
      ASSERT_TRUE(root.has_value());
      Cid current = *root;
      for (int step = 0; step < 4; ++step) {
        EditSet edits = random_edits(rng, map);
        auto got = apply_edits(store, current, edits.upserts, edits.removals);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        map = applied(std::move(map), edits);
        auto expected = build_tree(store, map);
        ASSERT_TRUE(expected.has_value());
        ASSERT_EQ(*got, *expected) << "seed " << seed << ", round " << round << ", step " << step
                                   << ", map size " << map.size();
        current = *got;
      }
    }
  }
}

TEST(ProllyEditDifferential, GrowsAndShrinksThroughLevels) {
  // From empty to 30k entries in growing batches, then back to empty: the tree gains
  // and loses levels, and its top level splits and merges.
  std::mt19937_64 rng(base_seed() + 1000);
  Map all = testing::random_map(rng, 30000);
  std::vector<ProllyKey> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);

  MemoryBlockstore store;
  Map map;
  Cid root = build_tree(store, map).value();
  auto check = [&](const EditSet& e) {
    auto got = apply_edits(store, root, e.upserts, e.removals);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    map = applied(std::move(map), e);
    ASSERT_EQ(*got, build_tree(store, map).value()) << "map size " << map.size();
    root = *got;
  };
  size_t i = 0;
  for (size_t batch = 1; i < keys.size(); batch = batch * 3 / 2 + 1) {
    EditSet e;
    for (size_t j = 0; j < batch && i < keys.size(); ++j, ++i) e.upserts.emplace(keys[i], all.at(keys[i]));
    ASSERT_NO_FATAL_FAILURE(check(e));
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  i = 0;
  for (size_t batch = 10000; i < keys.size(); batch = batch * 2 / 3 + 1) {
    EditSet e;
    for (size_t j = 0; j < batch && i < keys.size(); ++j, ++i) e.removals.insert(keys[i]);
    ASSERT_NO_FATAL_FAILURE(check(e));
  }
  EXPECT_TRUE(map.empty());
}

TEST(ProllyEditDifferential, ForcedBoundariesShiftToTheEnd) {
  // Sequential keys whose windows never pass: every leaf is cut at 512 items, so one
  // insert or removal moves every later boundary and nothing falls back into step.
  auto keys = testing::keys_with_windows(3000, [](size_t) { return false; }, 2);
  Map map;
  for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], value_of(i));
  MemoryBlockstore store;
  Cid root = build_tree(store, map).value();
  const std::vector<EditSet> cases = {
      {{{key_of(2 * 700 + 1), value_of(1)}}, {}},  // insert in the second leaf
      {{}, {keys[600]}},                           // remove from the second leaf
      {{{key_of(1), value_of(1)}}, {}},            // insert before everything
      {{}, {keys.back()}},                         // remove the last key
  };
  for (const EditSet& e : cases) {
    auto got = apply_edits(store, root, e.upserts, e.removals);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, build_tree(store, applied(map, e)).value());
  }
}

TEST(ProllyEditDifferential, OneKeyEditWritesOnlyThePathToTheRoot) {
  std::mt19937_64 rng(23);
  Map map = testing::random_map(rng, 30000);
  RecordingStore store;
  Cid root = build_tree(store, map).value();
  size_t height = 0;
  for (Cid c = root;;) {
    ++height;
    ProllyChunk chunk = load_chunk(store, c).value();
    if (chunk.leaf) break;
    c = chunk.children.front();
  }
  for (int i = 0; i < 20; ++i) {
    store.puts.clear();
    ProllyKey k = i % 2 ? std::next(map.begin(), long(rng() % map.size()))->first
                        : testing::random_key(rng);
    auto got = apply_edits(store, root, {{k, value_of(rng())}}, {});
    ASSERT_TRUE(got.has_value());
    // Usually one chunk per level; a boundary that moves can add a neighbour or two.
    EXPECT_LE(store.puts.size(), 3 * height);
    EXPECT_GE(store.puts.size(), height);
  }
}

}  // namespace
}  // namespace vesk::prolly
