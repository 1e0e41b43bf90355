// The two lanes restricted to a set of nodes: the best k among the `allowed` ids only,
// with the scores the unrestricted lanes give (the same in-order float sums), so a
// search scoped to a few nodes ranks those nodes instead of filtering the few that
// happen to be among the best of all.
#pragma once

#include <span>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/objects/embedding.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/sparse_index.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/codec/error.h"

namespace vesk {

// vector_search over the rows of `allowed` (ascending ids); the same errors (dimension
// mismatch of a non-empty index).
[[nodiscard]] Result<std::vector<LaneHit>> vector_search_within(
    const VectorIndex& index, std::span<const float> query, size_t k,
    const std::vector<StableId>& allowed);

// sparse_search counting only the postings of `allowed` (ascending ids).
std::vector<LaneHit> sparse_search_within(const SparseIndex& index, const SparseEmbedding& query,
                                          size_t k, const std::vector<StableId>& allowed);

}  // namespace vesk
