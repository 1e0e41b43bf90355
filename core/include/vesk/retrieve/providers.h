// Interfaces the retrieval reads external knowledge through. The system ships no
// implementation of any of them; a caller of the core may supply its own. All must be
// safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/objects/embedding.h"

namespace vesk {

// The error of an external model provider (a reranker, say).
struct ProviderError {
  enum class Kind : uint8_t {
    kNetwork,
    kAuthentication,
    kRateLimited,
    kBadRequest,
    kServer,
    kDecode,
    kConfig,
    kInference,
    kScoreCount,
  };
  Kind kind;
  std::string message;
  uint16_t status = 0;    // bad request, server
  uint64_t expected = 0;  // score count
  uint64_t got = 0;       // score count

  std::string text() const;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  // One score per document, in document order.
  virtual std::expected<std::vector<float>, ProviderError> rerank(
      std::string_view query, const std::vector<std::string>& documents) const = 0;
};

// A caller's embedding model: texts in, dense vectors out, stored under one model name.
// A handle with one embeds the summaries it commits (when a node brings no embedding
// of that model) and the text of a search given no vector.
class Embedder {
 public:
  explicit Embedder(std::string model) : model_(std::move(model)) {}
  virtual ~Embedder() = default;
  const std::string& model() const { return model_; }
  // One vector per text, in text order, all of one non-zero length.
  virtual std::expected<std::vector<std::vector<float>>, ProviderError> embed(
      std::span<const std::string> texts) const = 0;

 private:
  std::string model_;
};

// The embeddings of the set entries of `summaries` (f32, under the embedder's model),
// made with one call of `embedder`; unset entries get nothing, and with none set the
// embedder is not called. The embedder's error is passed on, and so is a wrong count.
[[nodiscard]] std::expected<std::vector<std::optional<Embedding>>, ProviderError>
embed_summaries(const Embedder& embedder, const std::vector<std::optional<std::string>>& summaries);

struct GraphEdge {
  StableId src;
  StableId dst;
  float weight;
};

class GraphProvider {
 public:
  virtual ~GraphProvider() = default;
  // Used only to reserve memory.
  virtual size_t edge_count_hint() const = 0;
  // Calls `visit` for each edge until it returns false or the edges run out.
  virtual void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const = 0;
};

class CommunityProvider {
 public:
  virtual ~CommunityProvider() = default;
  virtual std::optional<uint32_t> community_of(const StableId& node) const = 0;
  virtual std::vector<StableId> members(uint32_t community) const = 0;
};

}  // namespace vesk
