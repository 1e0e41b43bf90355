#include "vesk/retrieve/sparse_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "retrieve/scoped_lanes.h"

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

// Scores of the sparse lane are float sums, so their order of addition is part of the
// result: each node's products must be added from zero in query-pair order, within a
// pair in posting-list order, as a plain accumulation does. Checked bit for bit against
// one, on values where the order shows (large and small magnitudes, -0, NaN), repeated
// terms in documents and queries, unsorted lists and a scope.
TEST(SparseIndex, ScoresAreInOrderSumsBitForBit) {
  std::mt19937 rng(5);
  const float pool[] = {1e8f, -1e8f, 1.0f, 0.1f, -0.0f, 3e-8f, 7.5f, -2.25f, std::nanf("")};
  auto pick = [&] { return pool[rng() % (std::size(pool) - (rng() % 8 == 0 ? 0 : 1))]; };
  auto id_of = [](uint32_t n) {
    StableId s;
    s.bytes[14] = uint8_t(n >> 8);
    s.bytes[15] = uint8_t(n);
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    SparseIndex index;
    index.vocab_id = "v";
    for (uint32_t doc = 0; doc < 300; ++doc) {
      SparseEmbedding e{{}, {}, "v"};
      for (size_t t = 0, n = 1 + rng() % 6; t < n; ++t) {
        e.indices.push_back(rng() % 12);  // repeats happen
        e.values.push_back(pick());
      }
      index.insert(id_of((doc * 7919u) % 300u), e);  // inserted out of id order
    }
    const bool sorted = round % 4 != 0;  // some indexes keep their lists as inserted
    if (sorted) index.finish();
    SparseEmbedding q{{}, {}, "v"};
    for (size_t t = 0, n = 1 + rng() % 5; t < n; ++t) {
      q.indices.push_back(rng() % 14);
      q.values.push_back(pick());
    }
    std::vector<StableId> allowed;
    for (uint32_t n = 0; n < 300; n += 1 + rng() % 4) allowed.push_back(id_of(n));
    const std::vector<StableId>* scopes[] = {nullptr, &allowed};
    for (const std::vector<StableId>* scope : scopes) {
      std::map<StableId, float> acc;
      for (size_t i = 0; i < q.indices.size(); ++i) {
        auto it = index.postings.find(q.indices[i]);
        if (it == index.postings.end()) continue;
        for (const auto& [id, w] : it->second) {
          if (scope && !std::binary_search(scope->begin(), scope->end(), id)) continue;
          float& a = acc[id];
          a = w * q.values[i] + a;
        }
      }
      std::vector<LaneHit> want;
      for (const auto& [id, score] : acc) want.push_back({id, score});
      sort_ranked(want);
      if (want.size() > 50) want.resize(50);
      auto got = scope ? sparse_search_within(index, q, 50, *scope) : sparse_search(index, q, 50);
      ASSERT_EQ(got.size(), want.size()) << "round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "round " << round << " rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score))
            << "round " << round << " rank " << i;
      }
    }
  }
}

TEST(SparseIndex, NoHeadCommit) {
  auto index = build_sparse_index(MemoryBlockstore(), nullptr, sparse({1}, {1.0f}));
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().text(), "repo: repository not initialized (op-heads store is empty)");
}

}  // namespace
}  // namespace vesk
