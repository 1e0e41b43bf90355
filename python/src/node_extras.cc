#include "node_extras.h"

#include <cstdint>

#include "callbacks.h"
#include "vesk/lexical/analyzer.h"

namespace vesk::py {

Embedding f32_embedding(const std::string& model, const std::vector<float>& values) {
  Embedding e;
  e.model = model;
  e.dtype = Dtype::kF32;
  e.dim = uint32_t(values.size());
  e.vector = encode_vector_f32(values);
  return e;
}

namespace {

// Raises what stopped `embedder`: its Python exception when it left one, else the
// core's text as ValueError.
void raise_embedder_error(const ProviderError& error) {
  if (!PyErr_Occurred()) set_error(PyExc_ValueError, "embedder: " + error.text());
}

}  // namespace

PyResult<std::vector<float>> text_query_vector(const PyEmbedder& embedder,
                                               const std::string& text) {
  const std::string texts[] = {text};
  auto vectors = embedder.embed(texts);
  if (!vectors) {
    raise_embedder_error(vectors.error());
    return py_error();
  }
  return std::move(vectors->front());
}

PyResult<std::vector<std::optional<Embedding>>> embed_summaries(
    const HandleOptions& options, const std::vector<std::optional<std::string>>& summaries) {
  // A copy: Repo.reembed may replace the handle's embedder while this one runs.
  const std::shared_ptr<const PyEmbedder> embedder = options.embedder;
  if (!embedder || options.pinned)  // a pinned handle refuses the write
    return std::vector<std::optional<Embedding>>(summaries.size());
  auto out = vesk::embed_summaries(*embedder, summaries);
  if (!out) {
    raise_embedder_error(out.error());
    return py_error();
  }
  return std::move(*out);
}

}  // namespace vesk::py
