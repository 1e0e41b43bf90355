// Indexes derived from the previous commit's index: over random histories they equal a
// full build exactly, node versions of the rows included (or fail the same way), they are really derived (counted, with
// untouched segments shared), and the derivation declines where it could differ.
#include "retrieve/vector_derive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/keys.h"
#include "numbered_fixture.h"
#include "prolly/lookup.h"
#include "repo_fixture.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::numbered;
using test::RepoTest;
using test::sid;

class VectorDeriveTest : public RepoTest {
 protected:
  // Starts over with empty stores.
  void fresh() {
    blocks_ = std::make_shared<MemoryBlockstore>();
    heads_ = std::make_shared<MemoryOpHeadsStore>();
    SetUp();
  }
  const Commit& head() { return *repo().head_commit(); }
  // The current version of node `n`, or nothing.
  std::optional<Cid> cid_of(uint8_t n) {
    auto got = prolly::lookup(*blocks_, head().nodes, node_key(sid(n)));
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  // Through `cache` and afresh (same layout): both fail with the same error or both
  // give the same index. Returns the cached one's error text or "".
  std::string expect_same(VectorIndexCache& cache, const std::string& model) {
    auto got = vector_index_for(&cache, *blocks_, repo().head_commit().get(), model);
    auto want = build_vector_index(*blocks_, repo().head_commit().get(), model, nullptr,
                                   cache.segment_bits());
    EXPECT_EQ(got.has_value(), want.has_value());
    if (!got || !want) {
      std::string text = got ? "" : got.error().text();
      EXPECT_EQ(text, want ? "" : want.error().text());
      return text;
    }
    EXPECT_TRUE(same_index(**got, *want)) << model << " rows " << (*got)->rows() << " vs "
                                          << want->rows() << ", dim " << (*got)->dim << " vs "
                                          << want->dim;
    expect_node_versions(**got);
    expect_node_versions(*want);
    return "";
  }
  // Every row knows its node's version at the head commit: the node map's value.
  void expect_node_versions(const VectorIndex& index) {
    std::vector<LaneHit> rows;
    for (const auto& id : index.ids) rows.push_back({id, 0.0f});
    const auto versions = node_versions(index, rows);
    ASSERT_EQ(versions.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto want = prolly::lookup(*blocks_, head().nodes, node_key(rows[i].id));
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(versions[i], *want) << "row " << i;
    }
  }
};

TEST_F(VectorDeriveTest, RandomHistoriesMatchAFullBuild) {
  struct Case {
    unsigned segment_bits;
    uint32_t seed;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {kSegmentBits, 5}};
  for (const auto& c : cases) {
    fresh();
    SCOPED_TRACE(testing::Message() << "segment_bits " << c.segment_bits << " seed " << c.seed);
    VectorIndexCache cache(c.segment_bits);
    std::mt19937 rng(c.seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    auto vec = [&](uint32_t dim) {
      std::vector<float> v(dim);
      for (float& x : v) x = float(int(pick(9)) - 4);  // zero vectors included
      return v;
    };
    // An embedding for model "m" (mostly of dimension 4, sometimes 3 or 2), for another
    // model, filed under "m" but naming another model, or of a wrong size.
    auto embedding = [&]() -> std::optional<std::pair<std::string, Embedding>> {
      switch (pick(12)) {
        case 0: case 1: return std::nullopt;
        case 2: return std::pair{std::string("m"), f32_embedding("m", vec(3))};
        case 3: return std::pair{std::string("m"), f32_embedding("m", vec(2))};
        case 4: return std::pair{std::string("o"), f32_embedding("o", vec(4))};
        case 5: return std::pair{std::string("m"), f32_embedding("x", vec(4))};
        case 6:
          if (pick(2) == 0) {
            Embedding bad = f32_embedding("m", vec(4));
            bad.vector.resize(12);
            return std::pair{std::string("m"), bad};
          }
          [[fallthrough]];
        default: return std::pair{std::string("m"), f32_embedding("m", vec(4))};
      }
    };
    for (int step = 0; step < 60; ++step) {
      Transaction tx(repo());
      const int ops = 1 + int(pick(3));
      for (int o = 0; o < ops; ++o) {
        const auto n = uint8_t(1 + pick(40));
        const uint32_t kind = pick(10);
        if (kind < 6) {  // add or update a node, with or without an embedding
          auto cid = tx.add_node(numbered(n, "Doc", {}, "v" + std::to_string(step)));
          ASSERT_TRUE(cid.has_value());
          if (auto e = embedding()) tx.add_embedding(*cid, e->first, e->second);
        } else if (kind < 8) {
          tx.remove_node(sid(n));
        } else if (auto cid = cid_of(n)) {  // new embedding for an unchanged version
          if (auto e = embedding()) tx.add_embedding(*cid, e->first, e->second);
        }
      }
      commit(std::move(tx));
      if (!expect_same(cache, "m").empty()) {
        // Repair every stored size error so the history goes on with usable indexes.
        Transaction fix(repo());
        const std::string summary = "fixed " + std::to_string(step);  // a new version
        for (uint8_t n = 1; n <= 40; ++n) {
          if (cid_of(n)) {
            ASSERT_TRUE(fix.add_node(numbered(n, "Doc", {}, summary)).has_value());
          }
        }
        commit(std::move(fix));
        EXPECT_EQ(expect_same(cache, "m"), "");
      }
      if (step % 5 == 0) expect_same(cache, "o");
    }
    EXPECT_GT(cache.derivations(), 30u);
    EXPECT_LE(cache.size(), VectorIndexCache::kMaxEntries);
  }
}

TEST_F(VectorDeriveTest, ADerivedIndexSharesWhatDidNotChange) {
  VectorIndexCache cache(0);  // one row per segment
  Transaction tx(repo());
  for (uint8_t n : {2, 4, 6, 8}) {
    auto cid = tx.add_node(numbered(n, "Doc"));
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "m", f32_embedding("m", {float(n), 1}));
  }
  commit(std::move(tx));
  auto base = vector_index_for(&cache, *blocks_, repo().head_commit().get(), "m");
  ASSERT_TRUE(base.has_value());

  Transaction next(repo());
  auto cid = next.add_node(numbered(3, "Doc"));
  ASSERT_TRUE(cid.has_value());
  next.add_embedding(*cid, "m", f32_embedding("m", {3, 1}));
  next.remove_node(sid(8));
  commit(std::move(next));
  EXPECT_EQ(expect_same(cache, "m"), "");
  auto derived = cache.find(vector_cache_key(head(), "m"));
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(cache.full_builds(), 1u);
  EXPECT_EQ(cache.derivations(), 1u);
  // 3 lands in the segment of 4 (rows up to the segment's end), 8 goes with its own.
  ASSERT_EQ(derived->segments().size(), 4u);  // 2, 3, 4, 6
  EXPECT_EQ(derived->segments()[0], (*base)->segments()[0]);
  EXPECT_NE(derived->segments()[2], (*base)->segments()[1]);
  EXPECT_EQ(derived->segments()[3], (*base)->segments()[2]);
}

TEST_F(VectorDeriveTest, DeclinesWhereTheResultCouldDiffer) {
  // Base: node 3 fixes dimension 2; node 5 has an embedding too.
  using Edit = std::function<void(VectorDeriveTest&, Transaction&)>;
  auto embed = [](uint8_t n, Embedding e) -> Edit {
    return [n, e](VectorDeriveTest&, Transaction& tx) {
      auto cid = tx.add_node(numbered(n, "Doc", {}, "new"));
      ASSERT_TRUE(cid.has_value());
      tx.add_embedding(*cid, e.model, e);
    };
  };
  Embedding short_one = f32_embedding("m", {1, 1});
  short_one.vector.resize(4);
  struct Case {
    const char* name;
    Edit edit;
    bool derived;
    std::string error;
  } cases[] = {
      {"after the dimension source", embed(7, f32_embedding("m", {1, 1, 1})), true, ""},
      {"before it, other model", embed(1, f32_embedding("o", {1})), true, ""},
      {"before it, same model", embed(1, f32_embedding("m", {1, 0})), false, ""},
      {"dimension source updated", embed(3, f32_embedding("m", {0, 1})), false, ""},
      {"dimension source removed",
       [](VectorDeriveTest&, Transaction& tx) { tx.remove_node(sid(3)); }, false, ""},
      {"wrong size", embed(7, short_one), false,
       "object: embedding size mismatch: expected 8 bytes, got 4"},
  };
  for (const auto& c : cases) {
    fresh();
    SCOPED_TRACE(c.name);
    VectorIndexCache cache(1);
    Transaction tx(repo());
    for (uint8_t n : {2, 3, 5}) {
      auto cid = tx.add_node(numbered(n, "Doc"));
      ASSERT_TRUE(cid.has_value());
      if (n != 2) tx.add_embedding(*cid, "m", f32_embedding("m", {float(n), 1}));
    }
    commit(std::move(tx));
    ASSERT_EQ(expect_same(cache, "m"), "");
    Transaction change(repo());
    c.edit(*this, change);
    commit(std::move(change));
    // A failure comes out of every retrieval.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(expect_same(cache, "m"), c.error);
    EXPECT_EQ(cache.derivations(), c.derived ? 1u : 0u);
    EXPECT_EQ(cache.full_builds(), c.derived || !c.error.empty() ? 1u : 2u);
  }
}

TEST_F(VectorDeriveTest, EntriesWithoutOriginAndDiagnosticsNeverDerive) {
  VectorIndexCache cache;
  commit_nodes({numbered(1, "Doc")});
  auto planted = std::make_shared<VectorIndex>();
  planted->model = "m";
  cache.put(vector_cache_key(head(), "m"), planted);
  commit_nodes({numbered(2, "Doc")});
  setenv("VESK_DEBUG_VEC", "1", 1);
  testing::internal::CaptureStderr();
  auto debug = vector_index_for(&cache, *blocks_, repo().head_commit().get(), "m");
  testing::internal::GetCapturedStderr();
  unsetenv("VESK_DEBUG_VEC");
  ASSERT_TRUE(debug.has_value());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(expect_same(cache, "m"), "");
  EXPECT_EQ(cache.derivations(), 0u);
  EXPECT_EQ(cache.full_builds(), 1u);
}

}  // namespace
}  // namespace vesk
