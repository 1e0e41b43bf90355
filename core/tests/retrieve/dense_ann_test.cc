// The approximate index that follows a dense index: its answers against the exact scan
// after a build and after updates (rows added, removed, replaced; segments shared or
// not), the key it answers for, scopes, and its wiring into a background cache.
#include "retrieve/dense_ann.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "retrieve/scoped_lanes.h"
#include "retrieve/vector_index_for.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

constexpr uint32_t kDim = 24;

StableId id_of(uint32_t n) {
  StableId s;
  for (int i = 0; i < 4; ++i) s.bytes[size_t(i)] = uint8_t(n >> (24 - 8 * i));
  s.bytes[15] = 1;
  return s;
}

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  normalise(v);
  return v;
}

using Rows = std::map<uint32_t, std::vector<float>>;

VectorIndex index_of(const Rows& rows, unsigned bits = 6) {
  VectorIndex index;
  index.model = "m";
  index.segment_bits = bits;
  for (const auto& [n, v] : rows) index.append_row(id_of(n), v);
  return index;
}

VectorCacheKey key_of(uint8_t n) {
  const uint8_t byte[1] = {n};
  return VectorCacheKey{Cid::of_block(ByteView(byte, 1)), std::nullopt, "m"};
}

// The share of the exact top k that the approximate search found, over `queries`.
double recall(const DenseAnn& ann, const VectorCacheKey& key, const VectorIndex& index,
              const std::vector<std::vector<float>>& queries, size_t k,
              const std::vector<StableId>* allowed = nullptr) {
  size_t found = 0, wanted = 0;
  for (const auto& q : queries) {
    auto exact = allowed ? vector_search_within(index, q, k, *allowed) : vector_search(index, q, k);
    EXPECT_TRUE(exact.has_value());
    auto approx = ann.search(key, q, k, allowed);
    EXPECT_TRUE(approx.has_value());
    if (!exact || !approx) return 0;
    std::set<StableId> got;
    for (const auto& h : *approx) {
      got.insert(h.id);
      if (allowed) EXPECT_TRUE(std::binary_search(allowed->begin(), allowed->end(), h.id));
    }
    for (const auto& h : *exact) found += got.count(h.id);
    wanted += exact->size();
  }
  return double(found) / double(wanted);
}

class DenseAnnTest : public testing::Test {
 protected:
  std::mt19937 rng{7};
  std::vector<std::vector<float>> queries() {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 40; ++i) out.push_back(random_unit(rng));
    return out;
  }
};

TEST_F(DenseAnnTest, FindsWhatTheExactScanFindsAndAnswersOnlyForItsKey) {
  Rows rows;
  for (uint32_t n = 0; n < 4000; ++n) rows[n * 3] = random_unit(rng);
  const VectorIndex index = index_of(rows);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), index).has_value());
  EXPECT_TRUE(ann.synced_to(key_of(1)));
  EXPECT_EQ(ann.builds(), 1u);
  EXPECT_GE(recall(ann, key_of(1), index, queries(), 10), 0.9);

  // The same scores as the exact scan for the rows both find.
  const auto q = queries().front();
  auto exact = vector_search(index, q, 5);
  auto approx = ann.search(key_of(1), q, 5, nullptr);
  ASSERT_TRUE(exact && approx);
  EXPECT_EQ(approx->front().id, exact->front().id);
  EXPECT_EQ(approx->front().score, exact->front().score);

  // Another key, another dimension: nothing (the caller scans).
  EXPECT_FALSE(ann.search(key_of(2), q, 5, nullptr).has_value());
  EXPECT_FALSE(ann.search(key_of(1), std::vector<float>(kDim + 1, 1.0f), 5, nullptr).has_value());
  // A sync to a key it is at does nothing.
  ASSERT_TRUE(ann.sync(key_of(1), index).has_value());
  EXPECT_EQ(ann.builds() + ann.updates(), 1u);
}

TEST_F(DenseAnnTest, ScopesAreSearchedInTheGraphOrLeftToTheScanWhenSmall) {
  Rows rows;
  for (uint32_t n = 0; n < 4000; ++n) rows[n] = random_unit(rng);
  const VectorIndex index = index_of(rows);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), index).has_value());
  std::vector<StableId> tenth, tiny;
  for (uint32_t n = 0; n < 4000; n += 10) tenth.push_back(id_of(n));
  for (uint32_t n = 0; n < 4000; n += 400) tiny.push_back(id_of(n));
  EXPECT_GE(recall(ann, key_of(1), index, queries(), 10, &tenth), 0.9);
  EXPECT_FALSE(ann.search(key_of(1), queries().front(), 5, &tiny).has_value());
}

TEST_F(DenseAnnTest, UpdatesMatchTheNewIndexAndReuseRemovedSlots) {
  Rows rows;
  for (uint32_t n = 0; n < 3000; ++n) rows[n * 2] = random_unit(rng);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), index_of(rows)).has_value());

  // Rows added (odd ids, between the old ones), removed and replaced; the new index
  // shares no segment with the old one, so every row is compared.
  std::vector<uint32_t> removed, replaced, added;
  for (uint32_t n = 0; n < 6000; n += 2) {
    if (n % 20 == 0) removed.push_back(n);
    else if (n % 20 == 2) replaced.push_back(n);
  }
  for (uint32_t n : removed) rows.erase(n);
  for (uint32_t n : replaced) rows[n] = random_unit(rng);
  for (uint32_t n = 1; n < 6000; n += 30) {
    rows[n] = random_unit(rng);
    added.push_back(n);
  }
  const VectorIndex next = index_of(rows);
  ASSERT_TRUE(ann.sync(key_of(2), next).has_value());
  EXPECT_EQ(ann.builds(), 1u);
  EXPECT_EQ(ann.updates(), 1u);
  EXPECT_FALSE(ann.synced_to(key_of(1)));
  EXPECT_GE(recall(ann, key_of(2), next, queries(), 10), 0.9);
  // Each replaced and added row is found by its own vector; no removed row is found.
  for (uint32_t n : {replaced[3], replaced[40], added[0], added[100]}) {
    auto hits = ann.search(key_of(2), rows[n], 1, nullptr);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->front().id, id_of(n)) << n;
  }
  std::set<StableId> gone;
  for (uint32_t n : removed) gone.insert(id_of(n));
  for (const auto& q : queries()) {
    auto hits = ann.search(key_of(2), q, 50, nullptr);
    ASSERT_TRUE(hits.has_value());
    for (const auto& h : *hits) EXPECT_FALSE(gone.contains(h.id));
  }
}

TEST_F(DenseAnnTest, SharedSegmentsAreSkippedAndChangedOnesRead) {
  Rows rows;
  for (uint32_t n = 0; n < 3000; ++n) rows[n] = random_unit(rng);
  const VectorIndex first = index_of(rows);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), first).has_value());

  // A derived index: every segment shared but one, whose rows get new vectors.
  const size_t changed = first.segments().size() / 2;
  VectorIndex next;
  next.model = "m";
  next.segment_bits = first.segment_bits;
  next.dim = first.dim;
  size_t row = 0;
  std::vector<uint32_t> moved;
  for (size_t s = 0; s < first.segments().size(); ++s) {
    const auto& seg = first.segments()[s];
    std::span<const StableId> ids(first.ids.data() + row, seg->rows);
    if (s != changed) {
      next.append_segment(seg, ids);
    } else {
      for (size_t r = 0; r < seg->rows; ++r) {
        const uint32_t n = uint32_t(row + r);
        rows[n] = random_unit(rng);
        moved.push_back(n);
        next.append_row(ids[r], rows[n]);
      }
    }
    row += seg->rows;
  }
  ASSERT_FALSE(moved.empty());
  ASSERT_TRUE(ann.sync(key_of(2), next).has_value());
  EXPECT_EQ(ann.updates(), 1u);
  for (uint32_t n : moved) {
    auto hits = ann.search(key_of(2), rows[n], 1, nullptr);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->front().id, id_of(n)) << n;
  }
  EXPECT_GE(recall(ann, key_of(2), next, queries(), 10), 0.9);

  // An empty index leaves nothing to search.
  ASSERT_TRUE(ann.sync(key_of(3), VectorIndex{}).has_value());
  EXPECT_FALSE(ann.search(key_of(3), rows[0], 1, nullptr).has_value());
}

TEST_F(DenseAnnTest, ManyRemovalsBuildAfresh) {
  Rows rows;
  for (uint32_t n = 0; n < 2000; ++n) rows[n] = random_unit(rng);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), index_of(rows)).has_value());
  for (uint32_t n = 0; n < 2000; n += 2) rows.erase(n);
  const VectorIndex half = index_of(rows);
  ASSERT_TRUE(ann.sync(key_of(2), half).has_value());  // half the graph is now deleted
  ASSERT_TRUE(ann.sync(key_of(3), index_of(rows, 5)).has_value());
  EXPECT_EQ(ann.builds(), 2u);
  EXPECT_GE(recall(ann, key_of(3), index_of(rows, 5), queries(), 10), 0.9);
}

TEST_F(DenseAnnTest, SearchesRunWhileSyncsApplyChanges) {
  Rows a, b;
  for (uint32_t n = 0; n < 1500; ++n) a[n] = random_unit(rng);
  b = a;
  for (uint32_t n = 0; n < 1500; n += 7) b[n] = random_unit(rng);
  const VectorIndex ia = index_of(a), ib = index_of(b);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), ia).has_value());
  std::atomic<bool> stop{false};
  std::atomic<size_t> answered{0};
  auto reader = [&](std::vector<float> q) {
    while (!stop) {
      for (uint8_t k : {1, 2}) {
        auto hits = ann.search(key_of(k), q, 5, nullptr);
        if (!hits) continue;
        EXPECT_EQ(hits->size(), 5u);
        ++answered;
      }
    }
  };
  std::thread r1(reader, random_unit(rng)), r2(reader, random_unit(rng));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ann.sync(key_of(uint8_t(2 - i % 2)), i % 2 ? ia : ib).has_value());
  }
  stop = true;
  r1.join();
  r2.join();
  EXPECT_GT(answered.load(), 0u);
  EXPECT_TRUE(ann.synced_to(key_of(1)));
}

TEST_F(DenseAnnTest, TheStoredFormRestoresTheSameIndexAndDamageIsRefused) {
  Rows rows;
  for (uint32_t n = 0; n < 1200; ++n) rows[n] = random_unit(rng);
  DenseAnn ann;
  ASSERT_TRUE(ann.sync(key_of(1), index_of(rows)).has_value());
  for (uint32_t n = 0; n < 1200; n += 9) rows.erase(n);  // free slots to store too
  const VectorIndex next = index_of(rows);
  ASSERT_TRUE(ann.sync(key_of(2), next).has_value());
  auto stored = ann.encode();
  ASSERT_TRUE(stored.has_value());

  DenseAnn back;
  ASSERT_TRUE(back.restore(stored->state.view(), stored->graph.view()).has_value());
  EXPECT_TRUE(back.synced_to(key_of(2)));
  for (const auto& q : queries()) {
    auto a = ann.search(key_of(2), q, 10, nullptr);
    auto b = back.search(key_of(2), q, 10, nullptr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].id, (*b)[i].id);
  }
  auto again = back.encode();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, stored->state);
  EXPECT_EQ(again->graph, stored->graph);
  // Restored without known segments, it still follows the next index by its rows.
  rows[5] = random_unit(rng);
  ASSERT_TRUE(back.sync(key_of(3), index_of(rows)).has_value());
  EXPECT_EQ(back.builds(), 0u);
  auto five = back.search(key_of(3), rows[5], 1, nullptr);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->front().id, id_of(5));

  // Damaged or mismatched records are refused and leave the state as it was.
  auto state = decode_dense_ann_state(stored->state.view());
  ASSERT_TRUE(state.has_value());
  auto redigest = [](DenseAnnState s) { return std::string(encode_dense_ann_state(s).str()); };
  DenseAnnState twice = *state;
  twice.rows[1].slot = twice.rows[0].slot;
  DenseAnnState unordered = *state;
  std::swap(unordered.rows[0], unordered.rows[1]);
  DenseAnnState live_free = *state;
  live_free.free_slots.push_back(live_free.rows.back().slot);
  live_free.rows.pop_back();
  DenseAnnState other_graph = *state;
  other_graph.graph_digest[0] ^= 1;
  const std::string good(stored->state.str());
  struct Case {
    const char* what;
    std::string state;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"a flipped byte", [&] { std::string s = good; s[40] ^= 4; return s; }()},
      {"a slot used twice", redigest(twice)},
      {"ids out of order", redigest(unordered)},
      {"a live slot listed free", redigest(live_free)},
      {"another graph", redigest(other_graph)},
  };
  for (const auto& c : cases) {
    DenseAnn target;
    ASSERT_TRUE(target.sync(key_of(9), index_of(rows)).has_value());
    EXPECT_FALSE(target.restore(as_bytes(c.state), stored->graph.view()).has_value()) << c.what;
    EXPECT_TRUE(target.synced_to(key_of(9))) << c.what;
  }
  // Every truncation of the state record is refused.
  for (size_t n = 0; n < good.size(); n += 7)
    EXPECT_FALSE(decode_dense_ann_state(as_bytes(std::string_view(good).substr(0, n))).has_value());
}

// The cache keeps an approximate index from its threshold on, made after commits and
// brought to each new head by its changes; searches of the head use it, exact ones and
// those of other commits scan.
class DenseAnnCacheTest : public test::RepoTest {
 protected:
  void commit_random(uint32_t first, uint32_t count) {
    Transaction tx(repo());
    for (uint32_t n = first; n < first + count; ++n) {
      Node node = test::numbered(0, "Doc");
      node.id = id_of(n);
      auto cid = tx.add_node(node);
      ASSERT_TRUE(cid.has_value());
      vectors_[n] = random_unit(rng_);
      tx.add_embedding(*cid, "m", test::f32_embedding("m", vectors_[n]));
    }
    commit(std::move(tx));
    cache_->prepare(repo().blockstore(), repo().head_commit(), {"m"});
    cache_->wait_idle();
  }
  Result<std::vector<LaneHit>> search(const std::vector<float>& q, size_t k, bool exact = false,
                                      const Commit* head = nullptr) {
    return search_for(DenseLookup{.store = *repo().blockstore(),
                                  .head = head ? head : repo().head_commit().get(),
                                  .model = "m",
                                  .cache = cache_.get()},
                      DenseQuery{.vector = q, .k = k, .exact = exact});
  }
  VectorCacheKey head_key() { return vector_cache_key(*repo().head_commit(), "m"); }

  std::mt19937 rng_{11};
  std::map<uint32_t, std::vector<float>> vectors_;
  std::shared_ptr<VectorIndexCache> cache_ =
      std::make_shared<VectorIndexCache>(kSegmentBits, /*background=*/true);
};

TEST_F(DenseAnnCacheTest, FollowsTheHeadFromTheThreshold) {
  cache_->set_ann_threshold(500);
  commit_random(0, 400);
  EXPECT_FALSE(cache_->ann_synced_to(head_key()));  // below the threshold
  commit_random(400, 200);
  EXPECT_TRUE(cache_->ann_synced_to(head_key()));
  EXPECT_EQ(cache_->ann_builds(), 1u);
  const auto past = repo().head_commit();
  commit_random(600, 3);
  EXPECT_TRUE(cache_->ann_synced_to(head_key()));
  EXPECT_EQ(cache_->ann_builds(), 1u);
  EXPECT_EQ(cache_->ann_updates(), 1u);

  // A new memory is found by its own vector through the approximate index, with the
  // exact scan's score; the exact search agrees.
  auto approx = search(vectors_[601], 3);
  auto exact = search(vectors_[601], 3, true);
  ASSERT_TRUE(approx && exact);
  EXPECT_EQ(approx->front().id, id_of(601));
  EXPECT_EQ(approx->front().score, exact->front().score);

  // A search of the past state scans, and leaves the approximate index at the head.
  auto old = search(vectors_[601], 3, false, past.get());
  ASSERT_TRUE(old.has_value());
  EXPECT_NE(old->front().id, id_of(601));
  cache_->wait_idle();
  EXPECT_TRUE(cache_->ann_synced_to(head_key()));

  // Switched off, it is dropped after the next commit.
  cache_->set_ann_threshold(0);
  commit_random(603, 1);
  EXPECT_FALSE(cache_->ann_synced_to(head_key()));
}

}  // namespace
}  // namespace vesk
