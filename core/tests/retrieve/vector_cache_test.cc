// The dense-index cache: retrievals reuse the index of an unchanged commit, later
// commits get their own entry, failures are never cached, diagnostics build afresh,
// and the cache stays within its bound.
#include "vesk/retrieve/vector_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

class VectorCacheTest : public RepoTest {
 protected:
  void commit_embedded(const std::vector<std::pair<uint8_t, Embedding>>& nodes) {
    Transaction tx(repo());
    for (const auto& [n, e] : nodes) {
      auto cid = tx.add_node(numbered(n, "Doc"));
      ASSERT_TRUE(cid.has_value());
      tx.add_embedding(*cid, e.model, e);
    }
    commit(std::move(tx));
  }
  Result<RetrievalResult> retrieve(std::vector<float> q, std::string model = "m") {
    Retriever r(repo());
    r.vector_query = VectorQuery{std::move(model), std::move(q)};
    r.vector_cache = cache_;
    return execute(std::move(r));
  }
  std::vector<int> hits(std::vector<float> q) {
    auto got = retrieve(std::move(q));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    std::vector<int> out;
    if (got)
      for (const auto& item : got->items) out.push_back(num(item.node.id));
    return out;
  }
  VectorIndexCache& cache() { return *cache_; }
  VectorCacheKey key(std::string model = "m") { return vector_cache_key(*repo().head_commit(), model); }

  std::shared_ptr<VectorIndexCache> cache_ = std::make_shared<VectorIndexCache>();
};

TEST_F(VectorCacheTest, RetrievalsReuseTheIndexOfAnUnchangedCommit) {
  commit_embedded({{1, f32_embedding("m", {1, 0})}, {2, f32_embedding("m", {0, 1})}});
  EXPECT_EQ(hits({1, 0}), (std::vector<int>{1, 2}));
  auto cached = cache().find(key());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->rows(), 2u);
  // A planted index under the same key is what the next retrieval searches.
  auto planted = std::make_shared<VectorIndex>();
  planted->model = "m";
  planted->append_row(sid(2), std::vector<float>{1, 0});
  cache().put(key(), planted);
  EXPECT_EQ(hits({1, 0}), std::vector<int>{2});

  // The commit's new node map has an entry of its own: the planted index is not used
  // for it.
  commit_embedded({{3, f32_embedding("m", {1, 1})}});
  EXPECT_EQ(hits({1, 0}), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(cache().size(), 2u);
  EXPECT_EQ(cache().find(key())->rows(), 3u);
}

TEST_F(VectorCacheTest, FailuresAreRaisedEveryTimeAndNeverCached) {
  Embedding bad = f32_embedding("m", {1, 0, 0, 0});
  bad.vector.resize(12);
  commit_embedded({{1, bad}});
  for (int i = 0; i < 2; ++i) {
    auto got = retrieve({1, 0, 0, 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "object: embedding size mismatch: expected 16 bytes, got 12");
  }
  EXPECT_EQ(cache().size(), 0u);

  // A query of the wrong length fails on a cached index as on a fresh one.
  commit_embedded({{1, f32_embedding("m", {1, 0})}});
  for (int i = 0; i < 2; ++i) {
    auto got = retrieve({1, 0, 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "repo: vector dim mismatch: index dim is 2, query dim is 3");
  }
  EXPECT_EQ(cache().size(), 1u);
}

TEST_F(VectorCacheTest, DiagnosticsBuildAfreshEveryTime) {
  commit_embedded({{1, f32_embedding("m", {1, 0})}});
  setenv("VESK_DEBUG_VEC", "", 1);
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    auto got = retrieve({1, 0});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(err,
              "[vesk-debug-vec] node embed.model=m want=m dim=2\n"
              "[vesk-debug-vec] total=1 has_embed=1 inserted=1 idx_dim=2\n");
  }
  unsetenv("VESK_DEBUG_VEC");
  EXPECT_EQ(cache().size(), 0u);
}

TEST_F(VectorCacheTest, HoldsTheTwoMostRecentlyUsedIndexes) {
  commit_embedded({{1, f32_embedding("a", {1})}, {2, f32_embedding("b", {1})}, {3, f32_embedding("c", {1})}});
  for (const char* model : {"a", "b"}) ASSERT_TRUE(retrieve({1}, model).has_value());
  ASSERT_NE(cache().find(key("a")), nullptr);  // "a" is now the most recent
  ASSERT_TRUE(retrieve({1}, "c").has_value());
  EXPECT_EQ(cache().size(), VectorIndexCache::kMaxEntries);
  EXPECT_NE(cache().find(key("a")), nullptr);
  EXPECT_EQ(cache().find(key("b")), nullptr);
  EXPECT_NE(cache().find(key("c")), nullptr);
}

TEST_F(VectorCacheTest, ConcurrentRetrievalsAgree) {
  commit_embedded({{1, f32_embedding("m", {1, 0})}, {2, f32_embedding("m", {1, 1})},
                   {3, f32_embedding("m", {0, 1})}});
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Retriever r(repo());
        r.vector_query = VectorQuery{"m", {1, 0}};
        r.vector_cache = cache_;
        auto got = execute(std::move(r));
        if (!got) return;
        seen[t].clear();
        for (const auto& item : got->items) seen[t].push_back(num(item.node.id));
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cache().size(), 1u);
  // The threads that missed together waited for the one that built.
  EXPECT_EQ(cache().full_builds(), 1u);
}

TEST_F(VectorCacheTest, ABackgroundCacheMakesTheNewHeadsIndexAfterACommit) {
  cache_ = std::make_shared<VectorIndexCache>(kSegmentBits, /*background=*/true);
  commit_embedded({{1, f32_embedding("m", {1, 0})}, {2, f32_embedding("m", {0, 1})}});
  // A model the commit embedded is made without any retrieval asking for it.
  cache().prepare(repo().blockstore(), repo().head_commit(), {"m"});
  cache().wait_idle();
  ASSERT_NE(cache().find(key()), nullptr);
  EXPECT_EQ(cache().full_builds(), 1u);

  // A later commit embeds nothing: the model the cache serves is derived all the same,
  // and the retrieval finds it made.
  commit_embedded({{3, f32_embedding("m", {1, 1})}});
  cache().prepare(repo().blockstore(), repo().head_commit(), {});
  cache().wait_idle();
  EXPECT_EQ(cache().derivations(), 1u);
  EXPECT_EQ(hits({1, 0}), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(cache().full_builds(), 1u);
  EXPECT_EQ(cache().derivations(), 1u);

  // A cache without background ignores prepare.
  VectorIndexCache plain;
  plain.prepare(repo().blockstore(), repo().head_commit(), {"m"});
  plain.wait_idle();
  EXPECT_EQ(plain.size(), 0u);
}

}  // namespace
}  // namespace vesk
