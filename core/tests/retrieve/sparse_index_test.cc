#include "vesk/retrieve/sparse_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"

namespace vesk {
namespace {

using test::num;
using test::numbered;
using test::RepoTest;

SparseEmbedding sparse(std::vector<uint32_t> indices, std::vector<float> values,
                       std::string vocab = "v") {
  return {std::move(indices), std::move(values), std::move(vocab)};
}

using Hits = std::vector<std::pair<int, float>>;

class SparseLaneTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    Transaction tx(repo());
    auto add = [&](uint8_t n, std::optional<SparseEmbedding> s) {
      Node node = numbered(n, "Doc");
      node.sparse_embed = std::move(s);
      ASSERT_TRUE(tx.add_node(node).has_value());
    };
    add(4, sparse({1, 2}, {1.0f, 1.0f}));
    add(2, sparse({1, 2}, {2.0f, 0.5f}));
    add(3, sparse({1, 2, 3}, {1.0f, 1.0f}));  // term 3 has no weight: not indexed
    add(5, sparse({7}, {9.0f}, "other"));
    add(6, sparse({}, {}));
    add(7, std::nullopt);
    commit(std::move(tx));
  }
  Hits search(const SparseEmbedding& q, size_t k = 256) {
    auto index = build_sparse_index(*blocks_, repo().head_commit().get(), q);
    EXPECT_TRUE(index.has_value()) << index.error().text();
    if (!index) return {};
    Hits out;
    for (const auto& h : sparse_search(*index, q, k)) out.emplace_back(num(h.id), h.score);
    return out;
  }
};

TEST_F(SparseLaneTest, DotProductsRanked) {
  struct Case {
    const char* what;
    SparseEmbedding q;
    size_t k;
    Hits want;
  } cases[] = {
      {"one term", sparse({1}, {1.0f}), 10, {{2, 2.0f}, {3, 1.0f}, {4, 1.0f}}},
      {"two terms", sparse({2, 1}, {2.0f, 1.0f}), 10, {{2, 3.0f}, {3, 3.0f}, {4, 3.0f}}},
      {"k cuts", sparse({1}, {1.0f}), 2, {{2, 2.0f}, {3, 1.0f}}},
      {"repeated term counts twice", sparse({2, 2}, {1.0f, 1.0f}), 10,
       {{3, 2.0f}, {4, 2.0f}, {2, 1.0f}}},
      {"extra query indices ignored", sparse({3, 2}, {1.0f}), 10, {}},
      {"unknown term", sparse({99}, {1.0f}), 10, {}},
      {"k 0", sparse({1}, {1.0f}), 0, {}},
      {"no pairs", sparse({1}, {}), 10, {}},
      {"other vocabulary", sparse({7}, {1.0f}, "other"), 10, {{5, 9.0f}}},
      {"vocabulary nobody has", sparse({1}, {1.0f}, "none"), 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.q, c.k), c.want) << c.what;
}

TEST_F(SparseLaneTest, IndexHoldsOnlyUsableEmbeddingsOfItsVocabulary) {
  auto index = build_sparse_index(*blocks_, repo().head_commit().get(), sparse({1}, {1.0f}));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->documents, 3u);  // 2, 3 and 4; not the empty one nor "other"
  EXPECT_FALSE(index->postings.contains(3));
  EXPECT_FALSE(index->postings.contains(7));
  // A prebuilt index of one vocabulary answers nothing for another.
  EXPECT_TRUE(sparse_search(*index, sparse({1}, {1.0f}, "other"), 10).empty());
}

TEST(SparseIndex, NoHeadCommit) {
  auto index = build_sparse_index(MemoryBlockstore(), nullptr, sparse({1}, {1.0f}));
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().text(), "repo: repository not initialized (op-heads store is empty)");
}

}  // namespace
}  // namespace vesk
