// The dense lane's index: every node's embedding for one model, L2-normalised, in one
// contiguous float array (row i belongs to ids[i]), searched by brute force. Built from
// a commit by scanning its node map; the first embedding inserted fixes the dimension
// and embeddings of any other dimension are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/stable_id.h"
#include "objects/commit.h"
#include "objects/embedding.h"
#include "retrieve/ranking.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk {

struct VectorIndex {
  std::string model;
  uint32_t dim = 0;  // 0 while empty
  std::vector<StableId> ids;
  std::vector<float> data;

  // Takes the embedding when its model is this index's and its dimension matches (the
  // first insertion fixes the dimension). REQUIRES: the embedding's size checked.
  bool insert(const StableId& id, const Embedding& embedding);
  size_t rows() const { return ids.size(); }
};

// Divides by the L2 norm (sum of squares in order) when it is positive and finite.
void normalise(std::span<float> v);

// Scans the head commit's nodes (null head: the not-initialised error). A stored entry
// whose size does not match its dimension fails with the embedding size mismatch; load
// and decode failures abort. With VESK_DEBUG_VEC set to any valid UTF-8 text (the empty
// text included), writes up to three "[vesk-debug-vec] node ..." lines and one summary
// line to standard error.
[[nodiscard]] Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                                     std::string_view model);

// Cosine similarity against every row, best first (ties by node id), at most k hits.
// An empty index gives no hits whatever the query; otherwise a query of another length
// fails with the vector dimension mismatch.
[[nodiscard]] Result<std::vector<LaneHit>> vector_search(const VectorIndex& index,
                                                         std::span<const float> query, size_t k);

}  // namespace vesk
