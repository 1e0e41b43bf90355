// The length (number of elements) the vectors of one model have in a commit: the
// dimension the commit's dense index for that model takes (vector_index.h), so that a
// writer can refuse a vector the dense lane would skip.
//
// Pure reads of immutable blocks; safe from any number of threads (the cache is
// thread-safe on its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vesk/codec/error.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The dimension of `model` at `head`: that of the first node in node-key order whose
// embedding of `model` has the size its dimension says (the one that fixes the dense
// index's dimension); nothing when no node carries one, or without a head. When `cache`
// holds the index of `head` for `model`, its dimension is the answer and nothing is
// read; otherwise the node map is walked from its first key and each node's bucket
// looked up in the sidecar until one holds the model, so the cost grows with the nodes
// before the first that carries the model. Fails with the trees' and buckets' loading
// and decoding errors.
[[nodiscard]] Result<std::optional<uint32_t>> model_length(const Blockstore& store,
                                                           const Commit* head,
                                                           std::string_view model,
                                                           VectorIndexCache* cache = nullptr);

}  // namespace vesk
