/*
 * Turns provider failures into readable text and maps a list of optional summaries to optional
 * embeddings with a single batched embedder call. embed_summaries gathers only the present
 * summaries and sends them together. It checks that one vector came back per text, then walks the
 * input again, handing the vectors out in order so each lands at its own summary's position.
 */
#include "vesk/retrieve/providers.h"

namespace vesk {

std::string ProviderError::text() const {
  switch (kind) {
    case Kind::kNetwork: return "network error: " + message;
    case Kind::kAuthentication: return "authentication failed: " + message;
    case Kind::kRateLimited: return "rate limited: " + message;
    case Kind::kBadRequest: return "bad request (" + std::to_string(status) + "): " + message;
    case Kind::kServer: return "server error (" + std::to_string(status) + "): " + message;
    case Kind::kDecode: return "decode error: " + message;
    case Kind::kConfig: return "config error: " + message;
    case Kind::kInference: return "inference error: " + message;
    case Kind::kScoreCount:
      return "score count mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
  }
  // Every listed kind returns inside the switch, so this line is reached only when kind holds a
  // value outside those enumerators.
  return message;
}

std::expected<std::vector<std::optional<Embedding>>, ProviderError> embed_summaries(
    const Embedder& embedder, const std::vector<std::optional<std::string>>& summaries) {
  // Sized to the input so absent summaries stay empty at their own positions. For example, [a,
  // none, b] sends [a, b], and the results land at out[0] and out[2].
  std::vector<std::optional<Embedding>> out(summaries.size());
  std::vector<std::string> texts;
  for (const auto& summary : summaries)
    if (summary) texts.push_back(*summary);
  // The embedder is not called when there is nothing to embed; an empty or all-absent input yields
  // a list of empty slots.
  if (texts.empty()) return out;
  auto vectors = embedder.embed(texts);
  if (!vectors) return std::unexpected(std::move(vectors).error());
  // The loop below takes one vector per present summary, so a short or long reply would misalign
  // or overrun. It is reported as kScoreCount with expected = texts sent and got = vectors
  // returned.
  if (vectors->size() != texts.size())
    return std::unexpected(ProviderError{ProviderError::Kind::kScoreCount,
                                         "the embedder's vector count", 0, texts.size(),
                                         vectors->size()});
  size_t next = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (!summaries[i]) continue;
    const std::vector<float>& values = (*vectors)[next++];
    Embedding e;
    e.model = embedder.model();
    e.dtype = Dtype::kF32;
    // dim is taken from the returned vector's length, not from the model.
    e.dim = uint32_t(values.size());
    e.vector = encode_vector_f32(values);
    out[i] = std::move(e);
  }
  return out;
}

}  // namespace vesk
