// Batched lookups (sorted and in any order) against one lookup per key, what they read, and how they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "prolly/build.h"
#include "prolly/lookup.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::value_of;

// A memory store that counts reads of each block and can hide blocks.
class CountingStore final : public Blockstore {
 public:
  std::string describe() const override { return "CountingStore"; }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  Result<std::optional<Bytes>> get(const Cid& cid) const override {
    ++reads[cid];
    if (hidden.contains(cid)) return std::optional<Bytes>();
    return inner_.get(cid);
  }
  Status put_trusted(const Cid& cid, const Bytes& bytes) override {
    return inner_.put_trusted(cid, bytes);
  }
  Status delete_block(const Cid& cid) override { return inner_.delete_block(cid); }

  mutable std::map<Cid, size_t> reads;
  std::set<Cid> hidden;

 private:
  MemoryBlockstore inner_;
};

TEST(ProllyLookupMany, AgreesWithSingleLookupsAndReadsEachChunkOnce) {
  std::mt19937_64 rng(9);
  CountingStore store;
  for (size_t size : {0, 1, 40, 3000, 15000}) {
    auto map = testing::random_map(rng, size);
    Cid root = build_tree(store, map).value();
    for (size_t count : {0, 1, 7, 300}) {
      // Present keys, absent ones between and beyond them, and repeats.
      std::vector<ProllyKey> keys;
      for (size_t i = 0; i < count; ++i) {
        if (!map.empty() && rng() % 2) {
          keys.push_back(std::next(map.begin(), long(rng() % map.size()))->first);
        } else {
          keys.push_back(testing::random_key(rng));
        }
      }
      if (!keys.empty()) keys.push_back(keys.front());
      std::sort(keys.begin(), keys.end());
      store.reads.clear();
      auto got = lookup_many(store, root, keys);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      for (const auto& [cid, n] : store.reads) EXPECT_EQ(n, 1u);
      ASSERT_EQ(got->size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ((*got)[i], lookup(store, root, keys[i]).value()) << size << " " << i;
      // In any order, each answer lands at its key's position.
      std::shuffle(keys.begin(), keys.end(), rng);
      auto unordered = lookup_unordered(store, root, keys);
      ASSERT_TRUE(unordered.has_value()) << unordered.error().text();
      ASSERT_EQ(unordered->size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ((*unordered)[i], lookup(store, root, keys[i]).value()) << size << " " << i;
    }
  }
}

TEST(ProllyLookupMany, AMissingChunkIsNotFound) {
  std::mt19937_64 rng(4);
  CountingStore store;
  auto map = testing::random_map(rng, 3000);
  Cid root = build_tree(store, map).value();
  store.hidden.insert(root);
  std::vector<ProllyKey> keys = {map.begin()->first};
  auto got = lookup_many(store, root, keys);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), Error::not_found(root).text());
}

}  // namespace
}  // namespace vesk::prolly
