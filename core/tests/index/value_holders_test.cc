// ValueHolders against a plain ordered set over random changes, every older version
// kept and checked again at the end (versions share structure and must not disturb
// one another); the scan of a label tree; the cache's bound.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "index/keys.h"
#include "index/value_holders.h"
#include "prolly/build.h"
#include "vesk/objects/node.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk {
namespace {

using Triple = std::tuple<std::string, ProllyKey, ProllyKey>;
using Reference = std::set<Triple>;

// Only bytes 0 and 15 are set: byte 15 lies in [0, range) and byte 0 is 0 or 1. With range 6 that
// gives 12 value keys, so repeats and collisions happen often.
ProllyKey small_key(std::mt19937_64& rng, int range) {
  ProllyKey k;
  k.bytes[15] = uint8_t(rng() % uint64_t(range));
  k.bytes[0] = uint8_t(rng() % 2);
  return k;
}

// Triples sort by name, then value key, then node, so the last match for (name, vk) is the largest
// node. That is what largest_holder must return, and nullopt when there is no match.
std::optional<ProllyKey> reference_largest(const Reference& ref, const std::string& name,
                                           const ProllyKey& vk) {
  std::optional<ProllyKey> best;
  for (const auto& [n, v, node] : ref)
    if (n == name && v == vk) best = node;
  return best;
}

// The probe covers value bytes 0 to 7 with byte 0 at 0 and 1, which includes every key
// small_key(rng, 6) can make plus some it cannot. It also probes a name that is never used.
void expect_same(const ValueHolders& got, const Reference& ref) {
  ASSERT_EQ(got.size(), ref.size());
  std::mt19937_64 probe(1);
  for (const char* name : {"p", "q", "absent"}) {
    for (int v = 0; v < 8; ++v) {
      ProllyKey vk;
      vk.bytes[15] = uint8_t(v);
      for (uint8_t hi : {0, 1}) {
        vk.bytes[0] = hi;
        ASSERT_EQ(got.largest_holder(name, vk), reference_largest(ref, name, vk));
      }
    }
  }
}

TEST(ValueHolders, MatchesAnOrderedSetAndKeepsEveryVersion) {
  std::mt19937_64 rng(17);
  std::vector<std::pair<ValueHolders, Reference>> versions = {{ValueHolders(), Reference()}};
  for (int step = 0; step < 300; ++step) {
    const auto& [holders, ref] = versions.back();
    std::vector<ValueHolders::Holder> removed, added;
    Reference next = ref;
    for (size_t i = rng() % 6; i > 0; --i) {
      ValueHolders::Holder h{rng() % 2 ? "p" : "q", small_key(rng, 6), small_key(rng, 40)};
      // About one draw in three becomes a removal, and only once the reference has something in
      // it.
      if (rng() % 3 == 0 && !ref.empty()) {
        // Usually a present triple, sometimes an absent one.
        if (rng() % 4) std::tie(h.name, h.value_key, h.node) = *std::next(ref.begin(), long(rng() % ref.size()));
        removed.push_back(h);
      } else {
        added.push_back(h);
      }
    }
    // The reference applies removals before additions, so a triple both removed and added in one
    // step ends up present. with_changes must give the same result.
    for (const auto& h : removed) next.erase({h.name, h.value_key, h.node});
    for (const auto& h : added) next.insert({h.name, h.value_key, h.node});
    // Each earlier version stays in `versions` and is checked again after all 300 steps, so a
    // change that leaked into shared structure would show up.
    versions.emplace_back(holders.with_changes(removed, added), std::move(next));
    ASSERT_NO_FATAL_FAILURE(expect_same(versions.back().first, versions.back().second));
  }
  for (const auto& [holders, ref] : versions) ASSERT_NO_FATAL_FAILURE(expect_same(holders, ref));
}

TEST(ValueHolders, ScanReadsEveryNodeOfTheLabelTree) {
  MemoryBlockstore store;
  std::map<ProllyKey, Cid> label;
  Reference ref;
  for (int i = 0; i < 300; ++i) {
    Node n;
    n.id = StableId::generate();
    n.ntype = "A";
    n.props.emplace("p", Value::integer(i % 7));
    if (i % 2) n.props.emplace("q", Value::text("v" + std::to_string(i % 3)));
    auto enc = encode_node(n);
    ASSERT_TRUE(store.put_trusted(enc->cid, enc->bytes).has_value());
    label.emplace(node_key(n.id), enc->cid);
    // The reference holds one triple per property of each node, made of the property name, its
    // value key and the node's key.
    for (const auto& [name, value] : n.props) ref.insert({name, *value_key(value), node_key(n.id)});
  }
  Cid root = *prolly::build_tree(store, label);
  auto scanned = ValueHolders::scan(store, root);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->size(), ref.size());
  for (const auto& [name, vk, node] : ref)
    EXPECT_EQ(scanned->largest_holder(name, vk), reference_largest(ref, name, vk));

  // Once the block of the lowest-keyed node is deleted, the scan fails with the store's not-found
  // error for that CID instead of returning a partial result.
  ASSERT_TRUE(store.delete_block(label.begin()->second).has_value());
  auto missing = ValueHolders::scan(store, root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), Error::not_found(label.begin()->second).text());
}

TEST(ValueHolders, CacheDropsTheLeastRecentlyUsedBeyondItsBound) {
  // Builds a set of n holders with distinct nodes. The cache's bound of 10 counts these holders,
  // as the 4 + 4 + 4 = 12 below shows.
  auto set_of = [](size_t n) {
    std::vector<ValueHolders::Holder> added;
    for (size_t i = 0; i < n; ++i) {
      ProllyKey node;
      node.bytes[15] = uint8_t(i);
      added.push_back({"p", ProllyKey{}, node});
    }
    return std::make_shared<const ValueHolders>(ValueHolders().with_changes({}, added));
  };
  auto cid = [](int i) { return Cid::of_block(as_bytes(std::to_string(i))); };
  ValueHoldersCache cache(10);
  cache.put(cid(1), set_of(4));
  cache.put(cid(2), set_of(4));
  ASSERT_NE(cache.get(cid(1)), nullptr);  // 1 is now the most recently used
  cache.put(cid(3), set_of(4));           // 12 > 10: 2 goes
  EXPECT_EQ(cache.get(cid(2)), nullptr);
  EXPECT_NE(cache.get(cid(1)), nullptr);
  EXPECT_NE(cache.get(cid(3)), nullptr);
  // At 30 holders this entry alone exceeds the bound of 10, so every older entry is evicted and
  // the new one is kept.
  cache.put(cid(4), set_of(30));  // larger than the bound alone: only it stays
  EXPECT_EQ(cache.get(cid(1)), nullptr);
  EXPECT_NE(cache.get(cid(4)), nullptr);
  cache.clear();
  EXPECT_EQ(cache.get(cid(4)), nullptr);
}

}  // namespace
}  // namespace vesk
