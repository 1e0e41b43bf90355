// The diff of two trees against the differences of their fully walked maps, over random
// edit histories (also between versions far apart and of different heights, in both
// directions); plus what it reads for a small edit, and how it fails.
#include <gtest/gtest.h>

#include <random>

#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/diff.h"
#include "prolly/edit.h"
#include "prolly/shared_chunk_cache.h"
#include "read_counting_store.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::value_of;
using Map = std::map<ProllyKey, Cid>;

using CountingStore = test::ReadCountingStore;

Map walk(const Blockstore& store, const Cid& root) {
  Map out;
  auto cursor = Cursor::open(store, root);
  EXPECT_TRUE(cursor.has_value());
  while (auto item = cursor->next()) {
    if (!*item) break;
    out.emplace((*item)->first, (*item)->second);
  }
  return out;
}

// The reference: both maps read in full, then merged.
std::vector<DiffEntry> naive_diff(const Blockstore& store, const Cid& a, const Cid& b) {
  Map old_map = walk(store, a), new_map = walk(store, b);
  std::map<ProllyKey, DiffEntry> out;
  for (const auto& [k, v] : old_map) out[k] = {k, v, std::nullopt};
  for (const auto& [k, v] : new_map) {
    auto it = out.find(k);
    if (it == out.end()) {
      out[k] = {k, std::nullopt, v};
    } else if (it->second.old_value == v) {
      out.erase(it);
    } else {
      it->second.new_value = v;
    }
  }
  std::vector<DiffEntry> list;
  for (auto& [k, e] : out) list.push_back(e);
  return list;
}

// A random edit of `map`: a few inserts, replacements and removals, now and then a
// removed run longer than a chunk or the loss of almost everything.
void random_edit(std::mt19937_64& rng, Map& map, std::map<ProllyKey, Cid>& upserts,
                 std::set<ProllyKey>& removals) {
  std::vector<ProllyKey> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  size_t n = std::vector<size_t>{1, 2, 5, 50, 400}[rng() % 5];
  for (size_t i = 0; i < n; ++i) {
    int kind = keys.empty() ? 0 : int(rng() % 5);
    if (kind == 0) upserts[testing::random_key(rng)] = value_of(rng());
    if (kind == 1) upserts[keys[rng() % keys.size()]] = value_of(rng());
    if (kind == 2) removals.insert(keys[rng() % keys.size()]);
    if (kind == 3) {
      size_t start = rng() % keys.size();
      for (size_t j = start; j < std::min(keys.size(), start + 1 + rng() % 200); ++j)
        removals.insert(keys[j]);
    }
    if (kind == 4 && rng() % 20 == 0) {
      for (size_t j = rng() % 30; j < keys.size(); ++j) removals.insert(keys[j]);
    }
  }
  for (const ProllyKey& k : removals) map.erase(k);
  for (const auto& [k, v] : upserts) map[k] = v;
}

TEST(ProllyDiff, MatchesTheFullWalkOverRandomHistories) {
  std::mt19937_64 rng(7);
  MemoryBlockstore store;
  for (size_t size : {0, 1, 20, 700, 5000, 15000}) {
    Map map = testing::random_map(rng, size);
    std::vector<Cid> versions = {build_tree(store, map).value()};
    for (int step = 0; step < 8; ++step) {
      std::map<ProllyKey, Cid> upserts;
      std::set<ProllyKey> removals;
      random_edit(rng, map, upserts, removals);
      versions.push_back(apply_edits(store, versions.back(), upserts, removals).value());
    }
    // Neighbouring versions both ways, and every version against the first and last.
    std::vector<std::pair<Cid, Cid>> pairs;
    for (size_t i = 0; i + 1 < versions.size(); ++i) {
      pairs.emplace_back(versions[i], versions[i + 1]);
      pairs.emplace_back(versions[i + 1], versions[i]);
      pairs.emplace_back(versions.front(), versions[i]);
      pairs.emplace_back(versions[i], versions.back());
    }
    // Through a shared cache too, kept across the pairs as a repository handle keeps it.
    SharedChunkCache shared;
    for (const auto& [a, b] : pairs) {
      auto got = diff_trees(store, a, b);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(*got, naive_diff(store, a, b)) << "size " << size;
      std::vector<DiffEntry> cached;
      ASSERT_TRUE(diff_trees(store, a, b, [&](const DiffEntry& e) -> Status {
        cached.push_back(e);
        return {};
      }, &shared).has_value());
      ASSERT_EQ(cached, *got) << "size " << size;
    }
  }
}

TEST(ProllyDiff, TreesOfDifferentHeights) {
  // A map against subsets of it and supersets of other maps, from one entry to three
  // levels: the shared region sits at different depths on the two sides.
  std::mt19937_64 rng(11);
  MemoryBlockstore store;
  Map big = testing::random_map(rng, 20000);
  std::vector<Map> maps = {{}, {*big.begin()}, {}, {}, big};
  for (const auto& [k, v] : big) {
    if (maps[2].size() < 300) maps[2].insert({k, v});  // a prefix: shares leaves with `big`
    if (rng() % 20 == 0) maps[3].insert({k, v});       // a sample: shares no chunk
  }
  Map bigger = big;
  for (int i = 0; i < 100; ++i) bigger[testing::random_key(rng)] = value_of(rng());
  maps.push_back(bigger);
  std::vector<Cid> roots;
  for (const Map& m : maps) roots.push_back(build_tree(store, m).value());
  for (const Cid& a : roots) {
    for (const Cid& b : roots) {
      auto got = diff_trees(store, a, b);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(*got, naive_diff(store, a, b));
    }
  }
}

TEST(ProllyDiff, ASmallEditReadsOnlyTheChunksAroundIt) {
  std::mt19937_64 rng(3);
  CountingStore store;
  Map map = testing::random_map(rng, 20000);
  Cid root = build_tree(store, map).value();
  store.gets = 0;
  ASSERT_TRUE(diff_trees(store, root, root)->empty());
  EXPECT_EQ(store.gets, 0u);  // equal roots: nothing read

  for (int i = 0; i < 20; ++i) {
    ProllyKey changed = std::next(map.begin(), long(rng() % map.size()))->first;
    Cid edited = apply_edits(store, root, {{changed, value_of(rng())}},
                             {std::next(map.begin(), long(rng() % map.size()))->first})
                     .value();
    store.gets = 0;
    auto got = diff_trees(store, root, edited);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 2u);
    // Three levels; each side reads its path to each change, its leftmost path, and
    // now and then a neighbouring chunk: far below the ~330 chunks of the tree.
    EXPECT_LE(store.gets, 40u);
  }
}

TEST(ProllyDiff, ThroughASharedCacheARepeatedDiffReadsNothing) {
  std::mt19937_64 rng(13);
  CountingStore store;
  Map map = testing::random_map(rng, 20000);
  Cid root = build_tree(store, map).value();
  Cid edited = apply_edits(store, root, {{testing::random_key(rng), value_of(9)}}, {}).value();
  SharedChunkCache shared;
  auto diff = [&] {
    std::vector<DiffEntry> out;
    EXPECT_TRUE(diff_trees(store, root, edited, [&](const DiffEntry& e) -> Status {
      out.push_back(e);
      return {};
    }, &shared).has_value());
    return out;
  };
  store.gets = 0;
  auto first = diff();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_GT(store.gets, 0u);
  store.gets = 0;
  EXPECT_EQ(diff(), first);
  EXPECT_EQ(store.gets, 0u);
}

TEST(ProllyDiff, AMissingChunkIsNotFoundAndVisitErrorsStopTheWalk) {
  std::mt19937_64 rng(5);
  CountingStore store;
  Map map = testing::random_map(rng, 5000);
  Cid a = build_tree(store, map).value();
  map[testing::random_key(rng)] = value_of(1);
  map[testing::random_key(rng)] = value_of(2);
  Cid b = build_tree(store, map).value();

  store.hidden.insert(b);
  auto missing = diff_trees(store, a, b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), Error::not_found(b).text());
  store.hidden.clear();

  size_t visited = 0;
  Status stopped = diff_trees(store, a, b, [&](const DiffEntry&) -> Status {
    ++visited;
    return fail(Error::io("stop"));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), Error::io("stop").text());
  EXPECT_EQ(visited, 1u);
}

}  // namespace
}  // namespace vesk::prolly
