// What a handle's embedder (Repo.open(embedder=...)) adds to the nodes of a write before
// it is committed: the embedding of the summary. (The lexical document vector of a
// handle with a lexical lane is added by the transaction itself, set up by the write
// frame: locked_write.h.)
//
// `embed_summaries` runs the caller's embedder, so it must be called before the cell
// lock is taken (it runs Python code).
//
// Thread rules: embed_summaries requires the interpreter lock.
#pragma once

#include <optional>
#include <vector>

#include "errors.h"
#include "handle_options.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"

namespace vesk::py {

// For a handle with an embedder: one embedding (under the embedder's model) per entry of
// `summaries` that is set, computed with one call of the embedder for all of them; unset
// entries (nodes without a summary, or that already carry an embedding of the model) get
// nothing. Without an embedder, on a pinned handle (whose writes are refused), or with
// nothing to embed, the embedder is not called and
// every result is unset. The embedder's own exception, or a TypeError / ValueError
// about what it returned (see call_embedder), is raised as is.
[[nodiscard]] PyResult<std::vector<std::optional<Embedding>>> embed_summaries(
    const HandleOptions& options, const std::vector<std::optional<std::string>>& summaries);

// The embedder's vector for the query `text` (one call); errors as embed_summaries.
[[nodiscard]] PyResult<std::vector<float>> text_query_vector(const PyEmbedder& embedder,
                                                             const std::string& text);

// The embedding bytes of `values`: little-endian f32, as add_embedding_f32 stores them.
Embedding f32_embedding(const std::string& model, const std::vector<float>& values);

}  // namespace vesk::py
