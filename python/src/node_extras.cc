#include "node_extras.h"

#include <bit>
#include <cstdint>

#include "callbacks.h"
#include "vesk/lexical/analyzer.h"

namespace vesk::py {

Embedding f32_embedding(const std::string& model, const std::vector<float>& values) {
  Embedding e;
  e.model = model;
  e.dtype = Dtype::kF32;
  e.dim = uint32_t(values.size());
  e.vector.reserve(values.size() * 4);
  for (float v : values) {
    auto bits = std::bit_cast<uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) e.vector.push_back(char((bits >> shift) & 0xFF));
  }
  return e;
}

PyResult<std::vector<float>> text_query_vector(const Embedder& embedder,
                                               const std::string& text) {
  auto vectors = call_embedder(embedder.fn.get(), {text});
  if (!vectors) return py_error();
  return std::move(vectors->front());
}

PyResult<std::vector<std::optional<Embedding>>> embed_summaries(
    const HandleOptions& options, const std::vector<std::optional<std::string>>& summaries) {
  std::vector<std::optional<Embedding>> out(summaries.size());
  // A copy: Repo.reembed may replace the handle's embedder while this one runs.
  const std::shared_ptr<const Embedder> embedder = options.embedder;
  if (!embedder || options.pinned) return out;  // a pinned handle refuses the write
  std::vector<std::string> texts;
  for (const auto& s : summaries)
    if (s) texts.push_back(*s);
  if (texts.empty()) return out;
  auto vectors = call_embedder(embedder->fn.get(), texts);
  if (!vectors) return py_error();
  size_t next = 0;
  for (size_t i = 0; i < summaries.size(); ++i)
    if (summaries[i]) out[i] = f32_embedding(embedder->model, (*vectors)[next++]);
  return out;
}

}  // namespace vesk::py
