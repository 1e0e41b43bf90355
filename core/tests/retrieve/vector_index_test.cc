/*
 * Tests building and searching the dense index for one model at the head commit. Helpers commit
 * nodes with embeddings, build an index afresh and search it, and flatten hits into (node number,
 * score) pairs. Cases cover cosine order with ties broken by id, the k cut, zero and NaN vectors,
 * dimension rules, stored size checks, element type decoding and diagnostic output. One test
 * compares the build with an index assembled node by node through the general loaders, across
 * several segment sizes.
 */
#include "vesk/retrieve/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/reads.h"
#include "numbered_fixture.h"
#include "prolly/cursor.h"
#include "repo_fixture.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::num;
using test::numbered;
using test::RepoTest;

// Fills the fields directly with no check, so the stored byte count can disagree with dtype and
// dim. StoredSizeMismatch relies on this.
Embedding raw_embedding(Dtype dtype, uint32_t dim, std::string bytes, std::string model = "m") {
  Embedding e;
  e.model = std::move(model);
  e.dtype = dtype;
  e.dim = dim;
  e.vector = std::move(bytes);
  return e;
}

// Turns hits into (node number, score) pairs so expected results can be written as literals.
std::vector<std::pair<int, float>> flat(const std::vector<LaneHit>& hits) {
  std::vector<std::pair<int, float>> out;
  for (const auto& h : hits) out.emplace_back(num(h.id), h.score);
  return out;
}

class VectorLaneTest : public RepoTest {
 protected:
  // Commits one node per entry, numbered as given, each with its embedding (if any).
  void commit_embedded(const std::vector<std::pair<uint8_t, std::optional<Embedding>>>& nodes) {
    // All nodes go into one transaction and one commit, so the head holds every node given.
    Transaction tx(repo());
    for (const auto& [n, e] : nodes) {
      auto cid = tx.add_node(numbered(n, "Memory"));
      ASSERT_TRUE(cid.has_value());
      if (e) tx.add_embedding(*cid, e->model, *e);
    }
    commit(std::move(tx));
  }
  // Builds afresh from the head each time; no cache is involved.
  Result<VectorIndex> build(std::string_view model = "m") {
    return build_vector_index(*blocks_, repo().head_commit().get(), model);
  }
  // A failed build or search is reported through EXPECT and yields an empty list, so the calling
  // test goes on.
  std::vector<std::pair<int, float>> search(const std::vector<float>& q, size_t k = 256) {
    auto index = build();
    EXPECT_TRUE(index.has_value()) << index.error().text();
    if (!index) return {};
    auto hits = vector_search(*index, q, k);
    EXPECT_TRUE(hits.has_value()) << hits.error().text();
    return hits ? flat(*hits) : std::vector<std::pair<int, float>>{};
  }
};

TEST_F(VectorLaneTest, NoHeadCommit) {
  // The fixture has made no commit yet, so there is no head to build from.
  auto index = build();
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().text(), "repo: repository not initialized (op-heads store is empty)");
}

TEST_F(VectorLaneTest, CosineOrderTiesByIdAndK) {
  commit_embedded({{3, f32_embedding("m", {2, 0})},
                   {1, f32_embedding("m", {5, 0})},
                   {2, f32_embedding("m", {0, 1})},
                   {4, f32_embedding("m", {0, 0})},
                   {5, f32_embedding("m", {std::nanf(""), 1})},
                   {6, f32_embedding("m", {-1, 0})},
                   {7, std::nullopt}});
  using Hits = std::vector<std::pair<int, float>>;
  // Equal scores by id, the zero vector at 0, NaN after every number.
  Hits all = search({3, 0}, 100);
  // Node 7 has no embedding and gets no row, so six rows remain. Against the query (3, 0), nodes 1
  // (5, 0) and 3 (2, 0) both score 1 and sort by id. Node 2 (0, 1) and the zero vector of node 4
  // both score 0. Node 6 scores -1, and the NaN row of node 5 comes last.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(Hits(all.begin(), all.begin() + 5), (Hits{{1, 1}, {3, 1}, {2, 0}, {4, 0}, {6, -1}}));
  EXPECT_EQ(all[5].first, 5);
  EXPECT_TRUE(std::isnan(all[5].second));
  // With k = 2 only the two tied top rows are kept, and k = 0 gives no hits.
  EXPECT_EQ(search({3, 0}, 2), (Hits{{1, 1}, {3, 1}}));
  EXPECT_EQ(search({3, 0}, 0), Hits{});
  // A zero query scores 0 against every row (NaN rows stay NaN).
  Hits zero = search({0, 0}, 4);
  // Every real row ties at 0, so id order decides and k = 4 keeps nodes 1 to 4.
  EXPECT_EQ(zero, (Hits{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
}

TEST_F(VectorLaneTest, DimensionMismatchNamesBothDimensions) {
  // The index takes dimension 4 from the only row, and a 3-element query fails at search time, not
  // at build time.
  commit_embedded({{1, f32_embedding("m", {1, 2, 3, 4})}});
  auto index = build();
  ASSERT_TRUE(index.has_value());
  std::vector<float> q{1, 2, 3};
  auto hits = vector_search(*index, q, 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().text(), "repo: vector dim mismatch: index dim is 4, query dim is 3");
}

TEST_F(VectorLaneTest, StoredSizeMismatch) {
  // An f32 vector of dimension 4 needs 4 × 4 = 16 bytes. Twelve bytes fail the whole build, not
  // just this row.
  commit_embedded({{1, raw_embedding(Dtype::kF32, 4, std::string(12, '\0'))}});
  auto index = build();
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().text(), "object: embedding size mismatch: expected 16 bytes, got 12");
}

TEST_F(VectorLaneTest, ModelWithoutEmbeddingsGivesAnEmptyIndex) {
  commit_embedded({{1, f32_embedding("other", {1, 0})}, {2, std::nullopt}});
  auto index = build("m");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->dim, 0u);
  EXPECT_EQ(index->rows(), 0u);
  // An empty index has dimension 0. It returns no hits for every query length tried, including
  // ones that differ from its dimension, instead of failing.
  for (size_t len : {0, 2, 7}) {
    std::vector<float> q(len, 1.0f);
    auto hits = vector_search(*index, q, 10);
    ASSERT_TRUE(hits.has_value()) << len;
    EXPECT_TRUE(hits->empty());
  }
}

TEST_F(VectorLaneTest, FirstDimensionInNodeOrderWins) {
  // Node 2 is committed first, but node 1 comes first in key order.
  commit_embedded({{2, f32_embedding("m", {1, 0, 0, 0})}});
  // Node 1 sorts first in the node map, so its dimension of 8 is the index's. Node 2's 4-element
  // row is left out, and rows() counts only nodes 1 and 3.
  commit_embedded({{1, f32_embedding("m", {1, 0, 0, 0, 0, 0, 0, 0})},
                   {3, f32_embedding("m", {0, 1, 0, 0, 0, 0, 0, 0})}});
  auto index = build();
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->dim, 8u);
  EXPECT_EQ(index->rows(), 2u);
  auto hits = vector_search(*index, std::vector<float>(4, 1.0f), 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().text(), "repo: vector dim mismatch: index dim is 8, query dim is 4");
}

TEST_F(VectorLaneTest, ElementTypesDecode) {
  // Each stored vector points at (0.6, 0.8) or (-0.6, 0.8) only when decoded right.
  commit_embedded({
      {1, raw_embedding(Dtype::kF16, 2, std::string("\x00\x42\x00\x44", 4))},  // 3.0, 4.0
      {2, raw_embedding(Dtype::kF64, 2,
                        std::string("\x00\x00\x00\x00\x00\x00\x08\x40"
                                    "\x00\x00\x00\x00\x00\x00\x10\x40",
                                    16))},                                        // 3.0, 4.0
      {3, raw_embedding(Dtype::kI8, 2, std::string("\xfd\x04", 2))},                // -3, 4
      {4, raw_embedding(Dtype::kF16, 2, std::string("\x01\x00\x00\x00", 4))},  // subnormal, 0
  });
  // Against (1, 0) a decoded (3, 4) scores 3/5 = 0.6 and (-3, 4) scores -0.6. Node 4 has only a
  // first component, so it scores 1 and ranks first. Nodes 1 and 2 tie at 0.6 and sort by id.
  auto hits = search({1, 0});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0], (std::pair<int, float>{4, 1.0f}));
  EXPECT_EQ(hits[1].first, 1);
  EXPECT_FLOAT_EQ(hits[1].second, 0.6f);
  EXPECT_EQ(hits[2].first, 2);
  EXPECT_FLOAT_EQ(hits[2].second, 0.6f);
  EXPECT_EQ(hits[3].first, 3);
  EXPECT_FLOAT_EQ(hits[3].second, -0.6f);
}

// The index the general decoders give: every node block loaded, its bucket looked up
// and decoded one at a time, in node-map order.
VectorIndex reference_index(const Blockstore& store, const Commit& head, std::string_view model,
                            unsigned bits) {
  // segment_bits is copied so that same_index compares layouts as well as rows.
  VectorIndex index;
  index.model = std::string(model);
  index.segment_bits = bits;
  auto cursor = prolly::Cursor::open(store, head.nodes);
  EXPECT_TRUE(cursor.has_value());
  while (cursor) {
    auto item = cursor->next();
    EXPECT_TRUE(item.has_value());
    if (!item || !*item) break;
    auto node = load_node(store, (*item)->second);
    // The embedding is looked up by the node's version in the head's embeddings map. Nodes with no
    // embedding for the model are skipped.
    auto e = embedding_for(store, head.embeddings, (*item)->second, model);
    EXPECT_TRUE(node && e);
    if (!node || !e || !*e) continue;
    // Each size is checked before insertion, which matches a build that succeeds.
    EXPECT_TRUE(check_embedding_size(**e));
    index.insert(node->id, **e);
  }
  return index;
}

TEST_F(VectorLaneTest, BuildGivesTheRowsOfTheGeneralDecoders) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(byte(rng));
    return s;
  };
  std::normal_distribution<float> normal;
  auto random_f32 = [&](const std::string& model, size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return f32_embedding(model, v);
  };
  Transaction tx(repo());
  // Each block of eight nodes mixes the cases: none, another model only, two models in one bucket,
  // each element type at its exact byte size, and a dimension of 5 among rows of dimension 3.
  for (int i = 0; i < 400; ++i) {
    auto cid = tx.add_node(test::make_node("Memory"));
    ASSERT_TRUE(cid.has_value());
    switch (i % 8) {
      case 0: break;  // no embedding
      case 1: tx.add_embedding(*cid, "other", random_f32("other", 3)); break;
      case 2:  // two models in one bucket
        tx.add_embedding(*cid, "a", random_f32("a", 3));
        tx.add_embedding(*cid, "m", random_f32("m", 3));
        break;
      case 3: tx.add_embedding(*cid, "m", raw_embedding(Dtype::kF16, 3, random_bytes(6))); break;
      case 4: tx.add_embedding(*cid, "m", raw_embedding(Dtype::kI8, 3, random_bytes(3))); break;
      case 5: tx.add_embedding(*cid, "m", raw_embedding(Dtype::kF64, 3, random_bytes(24))); break;
      case 6: tx.add_embedding(*cid, "m", random_f32("m", 5)); break;  // another dimension
      default: tx.add_embedding(*cid, "m", random_f32("m", 3)); break;
    }
  }
  commit(std::move(tx));
  const Commit& head = *repo().head_commit();
  // Segment sizes of 0, 3 and the default must all give rows equal to the reference in the same
  // layout.
  for (unsigned bits : {0u, 3u, kSegmentBits}) {
    SCOPED_TRACE(bits);
    VectorIndexOrigin origin;
    auto built = build_vector_index(*blocks_, &head, "m", &origin, bits);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    const VectorIndex want = reference_index(*blocks_, head, "m", bits);
    EXPECT_GT(want.rows(), 200u);
    EXPECT_TRUE(same_index(*built, want));
    ASSERT_NE(origin.embedding_keys, nullptr);
    // The origin records 400 embedding keys, the same as the number of nodes committed, including
    // those without an embedding.
    EXPECT_EQ(origin.embedding_keys->size(), 400u);
  }
}

TEST_F(VectorLaneTest, DebugDiagnostics) {
  // Four nodes carry "m" embeddings, but node 3's dimension of 3 differs from the first dimension
  // of 2. So the summary expects has_embed=4 and inserted=3, and the expected output holds three
  // node lines.
  commit_embedded({{1, f32_embedding("m", {1, 0})},
                   {2, f32_embedding("m", {0, 1})},
                   {3, f32_embedding("m", {1, 1, 1})},
                   {4, f32_embedding("m", {1, 1})},
                   {5, std::nullopt}});
  const std::string node_line = "[vesk-debug-vec] node embed.model=m want=m dim=";
  const std::string on = node_line + "2\n" + node_line + "2\n" + node_line + "3\n" +
                         "[vesk-debug-vec] total=5 has_embed=4 inserted=3 idx_dim=2\n";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {{"", on}, {"1", on}, {nullptr, ""}, {"\xff", ""}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VESK_DEBUG_VEC", c.value, 1);
    } else {
      unsetenv("VESK_DEBUG_VEC");
    }
    testing::internal::CaptureStderr();
    auto index = build();
    std::string err = testing::internal::GetCapturedStderr();
    // The variable is cleared after each case so no setting leaks into later cases or tests.
    unsetenv("VESK_DEBUG_VEC");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(err, c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace vesk
