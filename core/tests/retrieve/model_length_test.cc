// A model's length at a commit: the dimension its dense index takes (that of the first
// node in node-key order carrying the model), from the cache when it holds that index.
#include "vesk/retrieve/model_length.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::numbered;
using test::RepoTest;

class ModelLengthTest : public RepoTest {
 protected:
  // Commits node `n` with each of `embeddings`.
  void commit_node(uint8_t n, const std::vector<Embedding>& embeddings) {
    Transaction tx(repo());
    auto cid = tx.add_node(numbered(n, "Doc"));
    ASSERT_TRUE(cid.has_value());
    for (const auto& e : embeddings) tx.add_embedding(*cid, e.model, e);
    commit(std::move(tx));
  }
  std::optional<uint32_t> length(const std::string& model, VectorIndexCache* cache = nullptr) {
    auto got = model_length(*repo().blockstore(), repo().head_commit().get(), model, cache);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? *got : std::nullopt;
  }
};

TEST_F(ModelLengthTest, IsTheDimensionTheDenseIndexTakes) {
  EXPECT_EQ(length("m"), std::nullopt);  // no commit
  commit_node(5, {});
  EXPECT_EQ(length("m"), std::nullopt);  // no sidecar
  struct Step {
    uint8_t node;
    std::vector<Embedding> embeddings;
    std::optional<uint32_t> m, other;
  };
  const Step steps[] = {
      {7, {f32_embedding("other", {1, 0, 0, 0})}, std::nullopt, 4},
      {9, {f32_embedding("m", {1, 0}), f32_embedding("other", {1, 0, 0, 0})}, 2, 4},
      // A lower node key decides, as for the index.
      {3, {f32_embedding("m", {1, 0, 0})}, 3, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.node));
    commit_node(s.node, s.embeddings);
    EXPECT_EQ(length("m"), s.m);
    EXPECT_EQ(length("other"), s.other);
    EXPECT_EQ(length("absent"), std::nullopt);
    auto index = build_vector_index(*repo().blockstore(), repo().head_commit().get(), "m");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->dim, s.m.value_or(0));
  }
}

TEST_F(ModelLengthTest, AnIndexInTheCacheAnswersWithoutReading) {
  commit_node(1, {f32_embedding("m", {1, 0})});
  VectorIndexCache cache;
  auto key = vector_cache_key(*repo().head_commit(), "m");
  auto index = std::make_shared<VectorIndex>();
  index->model = "m";
  index->append_row(StableId{}, std::vector<float>{1, 0, 0, 0, 0});
  cache.put(key, index);
  EXPECT_EQ(length("m", &cache), 5u);  // the cached index's, not the blocks'
  cache.put(key, std::make_shared<VectorIndex>());
  EXPECT_EQ(length("m", &cache), std::nullopt);  // an empty index: no vectors
  EXPECT_EQ(length("m"), 2u);
}

TEST_F(ModelLengthTest, AModelOnlyLaterNodesCarryIsReadFromTheIndex) {
  Transaction tx(repo());
  for (uint8_t n = 1; n <= 100; ++n) {
    auto cid = tx.add_node(numbered(n, "Doc"));
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "other", f32_embedding("other", {1, 0}));
    if (n >= 90) tx.add_embedding(*cid, "late", f32_embedding("late", {1, 0, 0}));
  }
  commit(std::move(tx));
  VectorIndexCache cache;
  EXPECT_EQ(length("other", &cache), 2u);  // among the first nodes: no index made
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(length("late", &cache), 3u);
  EXPECT_EQ(length("absent", &cache), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);  // both indexes kept for the next write or retrieval
  EXPECT_EQ(length("late"), 3u);  // without a cache: built
}

}  // namespace
}  // namespace vesk
