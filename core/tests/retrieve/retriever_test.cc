/*
 * Runs Retriever end to end against a test repository. Helpers commit nodes with optional dense
 * embeddings under model "m" and sparse vectors under "v". Each test sets a Retriever's selectors
 * (label, property equalities, time window, tombstones), its lanes, weights and fusion mode, and
 * its estimator, budget, limit and reranker. It then calls execute and checks node numbers,
 * scores, contributions and counters. Stub estimators and a scripted reranker implement the
 * provider interfaces with fixed answers and count their calls, so tests can see what was rendered
 * or sent. Fixture subclasses commit shared corpora for two-lane fusion, budget packing and
 * reranking.
 */
#include "vesk/retrieve/retriever.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "numbered_fixture.h"
#include "recording_sink.h"
#include "repo_fixture.h"
#include "retrieve/render.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::num;
using test::numbered;
using test::RepoTest;
using test::sid;

// The node numbers of the result items, in result order.
std::vector<int> numbers(const RetrievalResult& r) {
  std::vector<int> out;
  for (const auto& item : r.items) out.push_back(num(item.node.id));
  return out;
}

std::vector<float> scores(const RetrievalResult& r) {
  std::vector<float> out;
  for (const auto& item : r.items) out.push_back(item.score);
  return out;
}

// Counts one token per byte of the rendering, and how often it was asked.
class ByteEstimator : public TokenEstimator {
 public:
  explicit ByteEstimator(uint32_t per_byte = 1) : per_byte_(per_byte) {}
  // calls is mutable so the const estimate can count, and atomic so concurrent calls would not
  // lose counts.
  uint32_t estimate(std::string_view text) const override {
    ++calls;
    return uint32_t(text.size()) * per_byte_;
  }
  std::string describe() const override { return "ByteEstimator"; }
  mutable std::atomic<int> calls{0};

 private:
  uint32_t per_byte_;
};

// Gives every text the same token count, whatever its length.
class FixedEstimator : public TokenEstimator {
 public:
  explicit FixedEstimator(uint32_t tokens) : tokens_(tokens) {}
  uint32_t estimate(std::string_view) const override { return tokens_; }
  std::string describe() const override { return "FixedEstimator"; }

 private:
  uint32_t tokens_;
};

// Answers with a fixed outcome and remembers what it was asked.
class ScriptedReranker : public Reranker {
 public:
  using Outcome = std::expected<std::vector<float>, ProviderError>;
  // The answer gets the number of documents sent, so a test can return too few scores or an error.
  explicit ScriptedReranker(std::function<Outcome(size_t)> answer) : answer_(std::move(answer)) {}
  // Records the query and documents before answering, so they can be checked even when the answer
  // is an error.
  Outcome rerank(std::string_view query, const std::vector<std::string>& docs) const override {
    last_query = std::string(query);
    last_docs = docs;
    ++calls;
    return answer_(docs.size());
  }
  mutable std::string last_query;
  mutable std::vector<std::string> last_docs;
  mutable int calls = 0;

 private:
  std::function<Outcome(size_t)> answer_;
};

class RetrieverTest : public RepoTest {
 protected:
  // Commits `nodes`, each with its f32 embedding under model "m" when one is given.
  void commit_with(const std::vector<std::pair<Node, std::vector<float>>>& nodes) {
    Transaction tx(repo());
    for (const auto& [node, vec] : nodes) {
      auto cid = tx.add_node(node);
      ASSERT_TRUE(cid.has_value());
      if (!vec.empty()) tx.add_embedding(*cid, "m", f32_embedding("m", vec));
    }
    commit(std::move(tx));
  }
  Retriever make() { return Retriever(repo()); }
  // A failed execute becomes a test failure and an empty result, so the remaining expectations
  // still run.
  RetrievalResult run(Retriever r) {
    auto got = execute(std::move(r));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? std::move(*got) : RetrievalResult{};
  }
};

Node doc(uint8_t n, std::string ntype = "Doc", Value::Map props = {}) {
  return numbered(n, std::move(ntype), std::move(props));
}

// Sparse vectors are stored under model "v", the model the sparse queries name.
Node with_sparse(Node n, std::vector<uint32_t> idx, std::vector<float> vals) {
  n.sparse_embed = SparseEmbedding{std::move(idx), std::move(vals), "v"};
  return n;
}

// Text plus a reranker, with no embedder, selects nothing; execute fails before any reranker call.
TEST_F(RetrieverTest, TextAloneIsNoSelector) {
  commit_with({{doc(1), {}}});
  auto reranker = std::make_shared<ScriptedReranker>([](size_t n) {
    return std::vector<float>(n, 1.0f);
  });
  Retriever r = make();
  r.text = "what";
  r.reranker = reranker;
  auto got = execute(std::move(r));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "repo: retrieve: no filters or rankers configured. A text query requires an "
            "embedder: `vesk config set embed.provider ollama && vesk config set embed.model "
            "nomic-embed-text` (or pass `--where K=V` / `--label L` for a pure filter query).");
  EXPECT_EQ(reranker->calls, 0);
}

TEST_F(RetrieverTest, PureFilterQuery) {
  // Committed out of order, yet a pure filter query returns nodes in number order, each with score
  // 1.0 and no lane contributions.
  commit_with({{doc(3, "Person", {{"team", Value::text("a")}}), {}},
               {doc(1, "Person", {{"team", Value::text("a")}}), {}},
               {doc(2, "Person", {{"team", Value::text("b")}}), {}},
               {doc(4, "Memory", {{"team", Value::text("a")}}), {}}});
  test::ScopedRecordingSink sink;
  Retriever r = make();
  r.label = "Person";
  RetrievalResult got = run(std::move(r));
  EXPECT_EQ(numbers(got), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(scores(got), (std::vector<float>{1.0f, 1.0f, 1.0f}));
  for (const auto& item : got.items) {
    EXPECT_TRUE(item.contributions.empty());
    EXPECT_EQ(item.rendered, render_node(item.node));
    // With no estimator set, tokens come from HeuristicEstimator over the rendered text.
    EXPECT_EQ(item.tokens, HeuristicEstimator().estimate(item.rendered));
  }
  EXPECT_EQ(got.candidates_seen, 3u);
  // No budget is reported as UINT32_MAX.
  EXPECT_EQ(got.tokens_budget, UINT32_MAX);

  auto spans = sink->closed("execute");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_STREQ(spans[0].target, "vesk::retrieve");
  EXPECT_EQ(spans[0].level, TraceLevel::kInfo);
  using F = std::vector<std::pair<std::string, TraceValue>>;
  // The span fields come in this order; lane_count is 0 because no lane was configured.
  EXPECT_EQ(spans[0].fields, (F{{"lane_count", uint64_t(0)},
                                {"candidate_count", uint64_t(3)},
                                {"items_returned", uint64_t(3)}}));

  // A shared property value selects every node that has it.
  Retriever by_team = make();
  by_team.label = "Person";
  by_team.where_eq = {"team", Value::text("a")};
  EXPECT_EQ(numbers(run(std::move(by_team))), (std::vector<int>{1, 3}));
  Retriever where_only = make();
  where_only.where_eq = {"team", Value::text("a")};
  // Without a label, node 4 of type Memory matches as well.
  EXPECT_EQ(numbers(run(std::move(where_only))), (std::vector<int>{1, 3, 4}));
}

TEST_F(RetrieverTest, ModelWithoutEmbeddingsFindsNothing) {
  commit_with({{doc(1), {1, 0}}, {doc(2), {}}});
  test::ScopedRecordingSink sink;
  Retriever r = make();
  r.label = "Doc";
  // With a lane set, the label only filters lane hits. An unknown model yields no hits, so nothing
  // is a candidate even though both nodes are Doc, while the lane still counts in lane_count.
  r.vector_query = VectorQuery{"unknown-model", {1, 0, 0}};
  RetrievalResult got = run(std::move(r));
  EXPECT_TRUE(got.items.empty());
  EXPECT_EQ(got.candidates_seen, 0u);
  EXPECT_EQ(got.dropped, 0u);
  auto spans = sink->closed("execute");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].fields[0], (std::pair<std::string, TraceValue>{"lane_count", uint64_t(1)}));
}

TEST_F(RetrieverTest, VectorLaneErrorsAbort) {
  commit_with({{doc(1), {1, 0, 0, 0}}});
  Retriever r = make();
  r.vector_query = VectorQuery{"m", {1, 0, 0}};
  auto got = execute(std::move(r));
  ASSERT_FALSE(got.has_value());
  // A dimension mismatch fails the whole execute instead of leaving that lane empty.
  EXPECT_EQ(got.error().text(), "repo: vector dim mismatch: index dim is 4, query dim is 3");
}

TEST_F(RetrieverTest, OneLaneKeepsRawCosine) {
  // Against the query (1, 0), the cosine of (3, 4) is 3 / 5 = 0.6 and that of (0, 1) is 0. Node 4
  // is excluded by the label. As the only lane, every weight, 0 included, leaves the raw cosine
  // unchanged.
  commit_with({{doc(1), {1, 0}}, {doc(2), {0, 1}}, {doc(3), {3, 4}}, {doc(4, "Other"), {1, 0}}});
  for (float weight : {1.0f, 0.0f, 7.5f}) {
    Retriever r = make();
    r.label = "Doc";
    r.vector_query = VectorQuery{"m", {1, 0}};
    r.vector_weight = weight;
    RetrievalResult got = run(std::move(r));
    EXPECT_EQ(numbers(got), (std::vector<int>{1, 3, 2})) << weight;
    ASSERT_EQ(got.items.size(), 3u);
    EXPECT_EQ(got.items[0].score, 1.0f);
    EXPECT_FLOAT_EQ(got.items[1].score, 0.6f);
    EXPECT_EQ(got.items[2].score, 0.0f);
    EXPECT_EQ(got.items[1].contributions,
              (std::vector<LaneContribution>{{kLaneVector, got.items[1].score}}));
  }
}

TEST_F(RetrieverTest, LaneHitsPassThePropertyFilter) {
  // Node 2's floating 1.0 does not equal integer 1 and node 3 lacks k. Node 4 is kept despite a
  // cosine of 0 because it passes the filter.
  commit_with({{doc(1, "Doc", {{"k", Value::integer(1)}}), {1, 0}},
               {doc(2, "Doc", {{"k", Value::floating(1.0)}}), {1, 0}},
               {doc(3, "Doc"), {1, 0}},
               {doc(4, "Doc", {{"k", Value::integer(1)}}), {0, 1}}});
  Retriever r = make();
  r.vector_query = VectorQuery{"m", {1, 0}};
  r.where_eq = {"k", Value::integer(1)};
  EXPECT_EQ(numbers(run(std::move(r))), (std::vector<int>{1, 4}));
}

TEST_F(RetrieverTest, PrebuiltIndexIsSearchedInsteadOfTheView) {
  // The prebuilt index holds only node 2, at (0, 1). The committed (1, 0) vectors play no part, so
  // node 1 is absent and node 2 scores 1.0.
  commit_with({{doc(1), {1, 0}}, {doc(2), {1, 0}}});
  auto prebuilt = std::make_shared<VectorIndex>();
  prebuilt->model = "m";
  ASSERT_TRUE(prebuilt->insert(sid(2), f32_embedding("m", {0, 1})));
  Retriever r = make();
  r.vector_query = VectorQuery{"m", {0, 1}};
  r.vector_index = prebuilt;
  RetrievalResult got = run(std::move(r));
  EXPECT_EQ(numbers(got), std::vector<int>{2});
  EXPECT_EQ(scores(got), std::vector<float>{1.0f});
}

// Vector lane: 1 -> 1.0, 3 -> 0.6, 2 -> 0.0. Sparse lane: 2, 3 and 4 score 2.0 each.
class TwoLaneTest : public RetrieverTest {
 protected:
  void SetUp() override {
    RetrieverTest::SetUp();
    // Node 1 is found only by the vector lane and node 4 only by the sparse lane. Each sparse hit
    // scores 1.0 * 2.0 = 2.0.
    commit_with({{doc(1), {1, 0}},
                 {with_sparse(doc(2), {5}, {1.0f}), {0, 1}},
                 {with_sparse(doc(3), {5}, {1.0f}), {3, 4}},
                 {with_sparse(doc(4), {5}, {1.0f}), {}}});
  }
  // score_fusion true selects min-max fusion; false selects reciprocal rank fusion.
  Retriever both(float vector_weight, float sparse_weight, bool score_fusion = true) {
    Retriever r = make();
    r.vector_query = VectorQuery{"m", {1, 0}};
    r.sparse_query = SparseEmbedding{{5}, {2.0f}, "v"};
    r.vector_weight = vector_weight;
    r.sparse_weight = sparse_weight;
    r.score_fusion = score_fusion;
    return r;
  }
};

TEST_F(TwoLaneTest, MinMaxWithAFlatLane) {
  // The vector lane spans [0, 1], so node 3 gets 0.6 + 1.0 = 1.6. Nodes 1, 2 and 4 each total 1.0
  // and tie, ordered by id.
  RetrievalResult got = run(both(1.0f, 2.0f));
  // The sparse lane has no range: each of its hits adds 0.5 * 2.
  EXPECT_EQ(numbers(got), (std::vector<int>{3, 1, 2, 4}));
  ASSERT_EQ(got.items.size(), 4u);
  EXPECT_FLOAT_EQ(got.items[0].score, 1.6f);
  EXPECT_EQ(got.items[1].score, 1.0f);
  EXPECT_EQ(got.items[2].score, 1.0f);
  EXPECT_EQ(got.items[3].score, 1.0f);
  // The sparse contribution holds the raw lane score of 2.0, not its weighted share.
  EXPECT_EQ(got.items[0].contributions,
            (std::vector<LaneContribution>{{kLaneVector, got.items[0].contributions[0].score},
                                           {kLaneSparse, 2.0f}}));
}

TEST_F(TwoLaneTest, ZeroWeightDropsALane) {
  // A zero sparse weight leaves only the vector lane, in raw cosine order, and node 4, found only
  // by the sparse lane, disappears. The opposite case drops node 1.
  EXPECT_EQ(numbers(run(both(1.0f, 0.0f))), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(numbers(run(both(0.0f, 1.0f))), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(numbers(run(both(1.0f, 0.0f, false))), (std::vector<int>{1, 3, 2}));
}

TEST_F(TwoLaneTest, ReciprocalRankFusion) {
  RetrievalResult got = run(both(1.0f, 1.0f, false));
  // Vector ranks 1, 3, 2; sparse ranks 2, 3, 4 (equal scores by id).
  EXPECT_EQ(numbers(got), (std::vector<int>{2, 3, 1, 4}));
  ASSERT_EQ(got.items.size(), 4u);
  EXPECT_FLOAT_EQ(got.items[0].score, 1.0f / 63.0f + 1.0f / 61.0f);
  EXPECT_FLOAT_EQ(got.items[1].score, 2.0f / 62.0f);
  EXPECT_FLOAT_EQ(got.items[2].score, 1.0f / 61.0f);
  EXPECT_FLOAT_EQ(got.items[3].score, 1.0f / 63.0f);
}

// Candidate 1 renders long, 2 to 4 short ("ntype: M", "id: ..." lines: 50 bytes).
class PackingTest : public RetrieverTest {
 protected:
  void SetUp() override {
    RetrieverTest::SetUp();
    // The "ntype: M" and id lines take 9 + 41 = 50 bytes. Node 1 adds "summary: " plus 1000
    // characters plus a newline, for 1060 in all.
    commit_with({{numbered(1, "M", {}, std::string(1000, 's')), {}},
                 {numbered(2, "M"), {}},
                 {numbered(3, "M"), {}},
                 {numbered(4, "M"), {}}});
  }
  Retriever labelled() {
    Retriever r = make();
    r.label = "M";
    r.estimator = estimator;
    return r;
  }
  std::shared_ptr<ByteEstimator> estimator = std::make_shared<ByteEstimator>();
};

TEST_F(PackingTest, SkipsWhatDoesNotFitAndContinues) {
  Retriever r = labelled();
  r.token_budget = 100;
  RetrievalResult got = run(std::move(r));
  // Node 1 (1060) does not fit the budget of 100 and is skipped without stopping the packing.
  // Nodes 2 and 3 use exactly 100, and node 4 would overflow, so dropped counts nodes 1 and 4.
  EXPECT_EQ(numbers(got), (std::vector<int>{2, 3}));  // 50 + 50 fits exactly
  EXPECT_EQ(got.tokens_used, 100u);
  EXPECT_EQ(got.tokens_budget, 100u);
  EXPECT_EQ(got.dropped, 2u);
  EXPECT_EQ(got.candidates_seen, 4u);
  EXPECT_EQ(got.items[0].tokens, 50u);
}

TEST_F(PackingTest, LimitAndBudgetEdges) {
  struct Case {
    const char* what;
    std::optional<uint64_t> limit;
    std::optional<uint32_t> budget;
    std::vector<int> items;
    uint32_t used;
    int renderings;
  } cases[] = {
      {"limit 0", 0, std::nullopt, {}, 0, 0},
      {"limit 2", 2, std::nullopt, {1, 2}, 1060 + 50, 2},
      {"budget 0", std::nullopt, 0, {}, 0, 4},
      {"no bounds", std::nullopt, std::nullopt, {1, 2, 3, 4}, 1060 + 150, 4},
  };
  // A limit of 0 renders nothing. A limit of 2 renders only the two items taken (1060 + 50
  // tokens). A budget of 0 still renders all four to find that none fits.
  for (const auto& c : cases) {
    estimator->calls = 0;
    Retriever r = labelled();
    r.limit = c.limit;
    r.token_budget = c.budget;
    RetrievalResult got = run(std::move(r));
    EXPECT_EQ(numbers(got), c.items) << c.what;
    EXPECT_EQ(got.tokens_used, c.used) << c.what;
    // Every candidate seen is either returned or counted as dropped.
    EXPECT_EQ(got.dropped + got.items.size(), got.candidates_seen) << c.what;
    EXPECT_EQ(got.candidates_seen, 4u) << c.what;
    EXPECT_EQ(estimator->calls.load(), c.renderings) << c.what;
  }
}

TEST_F(PackingTest, TokenCountsSaturate) {
  Retriever r = make();
  r.label = "M";
  // Four items at 3e9 tokens each exceed what uint32 can hold, so the total must saturate rather
  // than wrap.
  r.estimator = std::make_shared<FixedEstimator>(3000000000u);
  RetrievalResult got = run(std::move(r));
  // Without a budget the sum saturates at the unset budget, which it never exceeds.
  EXPECT_EQ(got.items.size(), 4u);
  EXPECT_EQ(got.tokens_used, UINT32_MAX);
}

// Thirty candidates of score 1.0 (ids 1..30) for the reranker.
class RerankTest : public RetrieverTest {
 protected:
  void SetUp() override {
    RetrieverTest::SetUp();
    Transaction tx(repo());
    // Committed in descending order; the fused order is still by node number, so nodes 1 to 30
    // form the candidate list.
    for (int n = 30; n >= 1; --n) ASSERT_TRUE(tx.add_node(numbered(uint8_t(n), "M")));
    commit(std::move(tx));
  }
  Retriever with(std::shared_ptr<ScriptedReranker> reranker) {
    Retriever r = make();
    r.label = "M";
    r.text = "query text";
    r.reranker = std::move(reranker);
    return r;
  }
  static std::vector<int> one_to(int n) {
    std::vector<int> out;
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(RerankTest, ReordersOnlyTheHead) {
  // Documents 0 and 1 tie at 0.5; the others score 0.01 * position.
  auto reranker = std::make_shared<ScriptedReranker>([](size_t n) {
    std::vector<float> s;
    for (size_t i = 0; i < n; ++i) s.push_back(i < 2 ? 0.5f : 0.01f * float(i));
    return s;
  });
  RetrievalResult got = run(with(reranker));
  // With rerank_top_k unset, the first 25 candidates are sent, each rendered exactly as
  // render_node writes it.
  ASSERT_EQ(reranker->calls, 1);
  EXPECT_EQ(reranker->last_query, "query text");
  ASSERT_EQ(reranker->last_docs.size(), 25u);
  EXPECT_EQ(reranker->last_docs[0], render_node(numbered(1, "M")));
  EXPECT_EQ(reranker->last_docs[24], render_node(numbered(25, "M")));

  // Documents 0 and 1 (nodes 1 and 2) tie at 0.5 and keep their order. Document i is node i + 1
  // and scores 0.01 * i, so nodes 25 down to 3 follow. The tail 26 to 30 keeps its fused 1.0 and
  // no contributions, yet comes after the head.
  std::vector<int> want{1, 2};
  for (int n = 25; n >= 3; --n) want.push_back(n);
  for (int n = 26; n <= 30; ++n) want.push_back(n);  // larger scores, still after the head
  EXPECT_EQ(numbers(got), want);
  ASSERT_EQ(got.items.size(), 30u);
  EXPECT_EQ(got.items[0].score, 0.5f);
  // Node 25 is document 24.
  EXPECT_EQ(got.items[2].score, 0.01f * 24.0f);
  EXPECT_EQ(got.items[2].contributions,
            (std::vector<LaneContribution>{{kLaneReranker, 0.01f * 24.0f}}));
  EXPECT_EQ(got.items[25].score, 1.0f);
  EXPECT_TRUE(got.items[25].contributions.empty());
}

TEST_F(RerankTest, FailuresKeepTheOrder) {
  struct Case {
    const char* what;
    ScriptedReranker::Outcome (*answer)(size_t);
    std::string line;
  } cases[] = {
      {"too few scores",
       [](size_t n) { return ScriptedReranker::Outcome(std::vector<float>(n - 1, 9.0f)); },
       "[vesk] reranker score-count mismatch: expected 25, got 24; falling back to fused order\n"},
      {"provider error",
       [](size_t) {
         return ScriptedReranker::Outcome(
             std::unexpected(ProviderError{ProviderError::Kind::kNetwork, "connection refused"}));
       },
       "[vesk] reranker failed: network error: connection refused; falling back to fused order\n"},
  };
  // Each failure writes one line to stderr and leaves the fused order, the 1.0 scores and the
  // empty contributions in place.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    RetrievalResult got = run(with(std::make_shared<ScriptedReranker>(c.answer)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
    EXPECT_EQ(numbers(got), one_to(30)) << c.what;
    for (const auto& item : got.items) {
      EXPECT_EQ(item.score, 1.0f) << c.what;
      EXPECT_TRUE(item.contributions.empty()) << c.what;
    }
  }
}

TEST_F(RerankTest, QuietFallbackReportsTheFailure) {
  using Answer = ScriptedReranker::Outcome (*)(size_t);
  const Answer answers[] = {
      [](size_t n) { return ScriptedReranker::Outcome(std::vector<float>(n - 1, 9.0f)); },
      [](size_t) {
        return ScriptedReranker::Outcome(
            std::unexpected(ProviderError{ProviderError::Kind::kInference, "boom"}));
      },
      [](size_t n) { return ScriptedReranker::Outcome(std::vector<float>(n, 0.0f)); },
  };
  // Under the kSearch preset, failures print nothing and set reranker_failed instead. The third
  // answer succeeds, so the flag stays false.
  for (size_t i = 0; i < 3; ++i) {
    Retriever r = with(std::make_shared<ScriptedReranker>(answers[i]));
    r.preset = RetrievalPreset::kSearch;
    testing::internal::CaptureStderr();
    RetrievalResult got = run(std::move(r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << i;
    EXPECT_EQ(got.reranker_failed, i < 2) << i;
    if (i < 2) {
      EXPECT_EQ(numbers(got), one_to(30)) << i;
    }
  }
}

TEST_F(RerankTest, NeedsTextAndReranker) {
  auto reranker = std::make_shared<ScriptedReranker>([](size_t n) {
    return std::vector<float>(n, 0.0f);
  });
  // Without text the reranker is never called and the fused order stands.
  Retriever no_text = with(reranker);
  no_text.text.reset();
  EXPECT_EQ(numbers(run(std::move(no_text))), one_to(30));
  EXPECT_EQ(reranker->calls, 0);
  Retriever top2 = with(reranker);
  // Only two documents are sent; they take the reranker's score of 0.0, and the limit of 3 adds
  // node 3 with its fused 1.0.
  top2.rerank_top_k = 2;
  top2.limit = 3;
  RetrievalResult got = run(std::move(top2));
  EXPECT_EQ(reranker->last_docs.size(), 2u);
  EXPECT_EQ(scores(got), (std::vector<float>{0.0f, 0.0f, 1.0f}));
}

TEST_F(RetrieverTest, FurtherEqualitiesMustAllHold) {
  commit_with({{doc(1, "Doc", {{"user", Value::text("u")}, {"run", Value::integer(1)}}), {1, 0}},
               {doc(2, "Doc", {{"user", Value::text("u")}, {"run", Value::integer(2)}}), {1, 0}},
               {doc(3, "Doc", {{"user", Value::text("v")}, {"run", Value::integer(1)}}), {1, 0}},
               {doc(4, "Doc", {{"user", Value::text("u")}}), {1, 0}}});
  struct Case {
    bool lane;
    std::vector<std::pair<std::string, Value>> also;
    std::vector<int> want;
  };
  // where_also equalities must all hold together with where_eq, both as a selector and on lane
  // hits. One key given two values can never match, and a null value does not match a missing key.
  const std::vector<Case> cases = {
      {false, {}, {1, 2, 4}},
      {false, {{"run", Value::integer(1)}}, {1}},
      {true, {{"run", Value::integer(1)}}, {1}},
      {true, {{"run", Value::integer(2)}, {"run", Value::integer(1)}}, {}},
      {true, {{"missing", Value::null()}}, {}},
  };
  for (const auto& c : cases) {
    Retriever r = make();
    r.where_eq = {"user", Value::text("u")};
    r.where_also = c.also;
    if (c.lane) r.vector_query = VectorQuery{"m", {1, 0}};
    EXPECT_EQ(numbers(run(std::move(r))), c.want) << c.lane << " " << c.also.size();
  }
}

TEST_F(RetrieverTest, TombstonedNodesAreLeftOut) {
  commit_with({{doc(1), {1, 0}}, {doc(2), {1, 0}}, {doc(3), {1, 0}}});
  Transaction tx(repo());
  // Tombstones node 2 in a later commit.
  tx.add_tombstone(Tombstone{sid(2), "gone", 5, {}});
  commit(std::move(tx));
  for (bool lane : {false, true}) {
    for (bool include : {false, true}) {
      Retriever r = make();
      r.label = "Doc";
      if (lane) r.vector_query = VectorQuery{"m", {1, 0}};
      r.include_tombstoned = include;
      // include_tombstoned brings node 2 back both as a filter candidate and as a lane hit.
      std::vector<int> want = include ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 3};
      EXPECT_EQ(numbers(run(std::move(r))), want) << lane << include;
    }
  }
}

TEST_F(RetrieverTest, TimeWindow) {
  // The window reads the reserved integer properties vesk:created_at and vesk:updated_at.
  auto at = [](int64_t created, int64_t updated) {
    return Value::Map{{"vesk:created_at", Value::integer(created)},
                      {"vesk:updated_at", Value::integer(updated)}};
  };
  // Nodes 4 (no stamps), 5 (text stamp) and 6 (negative stamp) pass every window below.
  commit_with({{doc(1, "Doc", at(100, 500)), {}},
               {doc(2, "Doc", at(200, 600)), {}},
               {doc(3, "Doc", at(300, 700)), {}},
               {doc(4, "Doc"), {}},  // no timestamps
               {doc(5, "Doc", {{"vesk:created_at", Value::text("200")}}), {}},
               {doc(6, "Doc", {{"vesk:created_at", Value::integer(-1)}}), {}}});
  struct Case {
    const char* what;
    TimeWindow w;
    std::vector<int> want;
  } cases[] = {
      {"created_after is inclusive", {200, std::nullopt, std::nullopt, std::nullopt},
       {2, 3, 4, 5, 6}},
      {"created_before is exclusive", {std::nullopt, 300, std::nullopt, std::nullopt},
       {1, 2, 4, 5, 6}},
      {"both created bounds", {200, 300, std::nullopt, std::nullopt}, {2, 4, 5, 6}},
      {"updated bounds", {std::nullopt, std::nullopt, 600, 700}, {2, 4, 5, 6}},
      {"all four", {100, 300, 500, 600}, {1, 4, 5, 6}},
  };
  // Lower bounds are inclusive and upper bounds exclusive. Under "all four", created in [100, 300)
  // keeps nodes 1 and 2, and updated in [500, 600) then keeps only node 1.
  for (const auto& c : cases) {
    Retriever r = make();
    r.label = "Doc";
    r.time_window = c.w;
    EXPECT_EQ(numbers(run(std::move(r))), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vesk
