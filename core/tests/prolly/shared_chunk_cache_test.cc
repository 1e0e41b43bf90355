// Point lookups through a shared chunk cache answer as plain lookups do whatever the
// budget, the cache stays within its budget, serves repeated reads without the store,
// and never remembers a failed load.
#include "prolly/shared_chunk_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "prolly/build.h"
#include "prolly/lookup.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::RecordingStore;
using testing::value_of;

// Counts the reads that reach the store.
class CountingStore final : public Blockstore {
 public:
  // Holds `inner` by reference, so the wrapped store must outlive this object.
  explicit CountingStore(const Blockstore& inner) : inner_(inner) {}
  std::string describe() const override { return "CountingStore"; }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  // Counts every read, hit or miss, before forwarding it.
  Result<std::optional<Bytes>> get(const Cid& cid) const override {
    ++gets;
    return inner_.get(cid);
  }
  // Both write paths fail with an io error, so only reads pass through this wrapper.
  Status put_trusted(const Cid&, const Bytes&) override { return fail(Error::io("read only")); }
  Status delete_block(const Cid&) override { return fail(Error::io("read only")); }

  // Mutable because `get` is const.
  mutable std::atomic<size_t> gets{0};

 private:
  const Blockstore& inner_;
};

// Every third key of [0, 3000): several levels of chunks.
Cid sample_tree(Blockstore& store) {
  // Holds 1000 entries, with keys 0, 3, 6, … up to 2997.
  std::map<ProllyKey, Cid> map;
  for (uint64_t i = 0; i < 3000; i += 3) map.emplace(key_of(i), value_of(i));
  auto root = build_tree(store, map);
  EXPECT_TRUE(root.has_value());
  return *root;
}

// Keys 0, 3, 1500 and 2997 are in the sample tree. Keys 1, 1501 and 2998 fall between stored keys,
// and 5000 is beyond the last.
constexpr uint64_t kProbes[] = {0, 1, 3, 1500, 1501, 2997, 2998, 5000};

// Runs two rounds so the second round can hit whatever the cache kept. After every lookup the
// charged bytes must stay within the budget, including a budget of zero.
TEST(SharedChunkCache, AnswersAsLookupWithinEveryBudget) {
  RecordingStore store;
  Cid root = sample_tree(store);
  // Nothing kept; room for about one leaf per generation; everything kept.
  for (size_t budget : {size_t(0), size_t(32) << 10, SharedChunkCache::kDefaultBudget}) {
    SharedChunkCache cache(budget);
    for (int round = 0; round < 2; ++round) {
      for (uint64_t k : kProbes) {
        auto want = lookup(store, root, key_of(k));
        auto got = lookup_cached(store, root, key_of(k), cache);
        ASSERT_TRUE(want && got) << k;
        EXPECT_EQ(*got, *want) << "budget " << budget << " key " << k;
        EXPECT_LE(cache.charged_bytes(), budget);
      }
    }
  }
}

// The first pass uses the default budget and must read from the store. The second pass over the
// same keys must not add a single read.
TEST(SharedChunkCache, RepeatedReadsDoNotReachTheStore) {
  RecordingStore inner;
  Cid root = sample_tree(inner);
  CountingStore store(inner);
  SharedChunkCache cache;
  for (uint64_t k : kProbes) ASSERT_TRUE(lookup_cached(store, root, key_of(k), cache));
  size_t warm = store.gets;
  EXPECT_GT(warm, 0u);
  for (uint64_t k : kProbes) ASSERT_TRUE(lookup_cached(store, root, key_of(k), cache));
  EXPECT_EQ(store.gets, warm);
}

// The failed load must leave nothing charged. Once the root is visible again, the same cache must
// load it and find the value, so the failure was not remembered.
TEST(SharedChunkCache, FailedLoadsAreNotKept) {
  RecordingStore store;
  std::map<ProllyKey, Cid> map{{key_of(1), value_of(1)}};
  auto root = build_tree(store, map);
  ASSERT_TRUE(root.has_value());
  SharedChunkCache cache;
  store.hidden.insert(*root);
  auto missing = lookup_cached(store, *root, key_of(1), cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("not found"), std::string::npos);
  EXPECT_EQ(cache.charged_bytes(), 0u);
  store.hidden.clear();
  auto found = lookup_cached(store, *root, key_of(1), cache);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, value_of(1));
}

// A leaf carrying an unknown field is written with `put` rather than `put_trusted`. It is looked
// up twice and answered both times, yet the cache never charges anything for it.
TEST(SharedChunkCache, ChunksWithUnknownFieldsAreServedButNotKept) {
  RecordingStore store;
  ProllyChunk chunk = ProllyChunk::make_leaf({{key_of(1), value_of(1)}});
  chunk.extra.emplace("note", Value::text(std::string(4096, 'x')));
  auto encoded = encode_chunk(chunk);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_TRUE(store.put(encoded->cid, encoded->bytes).has_value());
  SharedChunkCache cache;
  for (int round = 0; round < 2; ++round) {
    auto found = lookup_cached(store, encoded->cid, key_of(1), cache);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, value_of(1));
  }
  EXPECT_EQ(cache.charged_bytes(), 0u);
}

TEST(SharedChunkCache, ConcurrentReadersAgreeWithLookup) {
  RecordingStore store;
  Cid root = sample_tree(store);
  std::map<uint64_t, std::optional<Cid>> want;
  // The expected answers come from plain lookups of k = 0, 7, 14, … up to 3094, which includes
  // keys absent from the tree and keys past its end.
  for (uint64_t k = 0; k < 3100; k += 7) want[k] = *lookup(store, root, key_of(k));
  // A budget small enough that the readers keep evicting each other's chunks.
  SharedChunkCache cache(size_t(32) << 10);
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& [k, cid] : want) {
          // Each thread skips every other expected key, and each key is read by two threads. For k
          // = 14, k / 7 = 2, so threads 0 and 2 read it while threads 1 and 3 skip it.
          if ((k / 7 + size_t(t)) % 2) continue;
          auto got = lookup_cached(store, root, key_of(k), cache);
          // An error or a wrong value both count as wrong. The counter is atomic because all four
          // threads write to it.
          if (!got || *got != cid) ++wrong;
        }
      }
    });
  }
  // Waits for every reader before checking the count and the cache's final charge.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(cache.charged_bytes(), size_t(32) << 10);
}

}  // namespace
}  // namespace vesk::prolly
