// embed_summaries: one call for the set entries, f32 embeddings under the model, no call
// when nothing is set, and a wrong vector count or the embedder's error passed on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk/retrieve/providers.h"

namespace vesk {
namespace {

// Returns `vectors` (or `error`) and records every call's texts.
class FixedEmbedder final : public Embedder {
 public:
  // The base is built with model "m", which the tests later expect on every embedding produced;
  // with no error given, embed always succeeds.
  FixedEmbedder(std::vector<std::vector<float>> vectors, std::optional<ProviderError> error = {})
      : Embedder("m"), vectors_(std::move(vectors)), error_(std::move(error)) {}
  std::expected<std::vector<std::vector<float>>, ProviderError> embed(
      std::span<const std::string> texts) const override {
    // The texts are recorded before the error check, so a failing call still shows up in `calls`.
    calls.emplace_back(texts.begin(), texts.end());
    // When an error is set, it is returned whatever the vectors hold.
    if (error_) return std::unexpected(*error_);
    return vectors_;
  }
  // This is mutable because embed is const but must record each call.
  mutable std::vector<std::vector<std::string>> calls;

 private:
  std::vector<std::vector<float>> vectors_;
  std::optional<ProviderError> error_;
};

// The unset middle entry is left out of the single call but keeps its position in the output, so
// "second" receives the second vector.
TEST(EmbedSummaries, OneCallForTheSetEntriesInOrder) {
  FixedEmbedder embedder({{1.0f, 2.0f}, {3.0f, 4.0f}});
  auto out = embed_summaries(embedder, {"first", std::nullopt, "second"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(embedder.calls, (std::vector<std::vector<std::string>>{{"first", "second"}}));
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FALSE((*out)[1]);
  const float second[] = {3.0f, 4.0f};
  EXPECT_EQ((*out)[2]->model, "m");
  EXPECT_EQ((*out)[2]->dim, 2u);
  EXPECT_EQ((*out)[2]->vector, encode_vector_f32(second));
}

// The output still has one empty slot per input entry even though the embedder is never called.
TEST(EmbedSummaries, NothingSetMakesNoCall) {
  FixedEmbedder embedder({});
  auto out = embed_summaries(embedder, {std::nullopt, std::nullopt});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(embedder.calls.empty());
  EXPECT_EQ(out->size(), 2u);
}

TEST(EmbedSummaries, AWrongCountOrAnErrorFails) {
  // One vector for two texts must fail as kScoreCount with expected 2 and got 1.
  FixedEmbedder short_of_one(std::vector<std::vector<float>>{{1.0f}});
  auto counted = embed_summaries(short_of_one, {"a", "b"});
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind, ProviderError::Kind::kScoreCount);
  EXPECT_EQ(counted.error().expected, 2u);
  EXPECT_EQ(counted.error().got, 1u);

  FixedEmbedder failing({}, ProviderError{ProviderError::Kind::kNetwork, "down"});
  auto failed = embed_summaries(failing, {"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "network error: down");
}

}  // namespace
}  // namespace vesk
