// The length (number of elements) the vectors of one model have in a commit: the
// dimension the commit's dense index for that model takes (vector_index.h), so that a
// writer can refuse a vector the dense lane would skip.
//
// Reads immutable blocks; an index it has to make is stored as a retrieval stores it
// (in the cache, and its persisted copy in the store's derived data). Safe from any
// number of threads (the cache is thread-safe on its own).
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
// index's dimension); nothing when no node carries one, or without a head. Read from
// the index of `head` for `model` when `cache` holds it; else from the buckets of the
// first 64 nodes when one of them carries the model; else from that index made by
// vector_index_for (loaded from a persisted copy, derived from the cache's index of an
// earlier commit, or built, and then kept in `cache` for the next write or retrieval).
// Fails with the trees' and buckets' loading and decoding errors and the index build's.
[[nodiscard]] Result<std::optional<uint32_t>> model_length(const Blockstore& store,
                                                           const Commit* head,
                                                           std::string_view model,
                                                           VectorIndexCache* cache = nullptr);

}  // namespace vesk
