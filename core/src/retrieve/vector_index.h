// The dense lane's index: every node's embedding for one model, L2-normalised, searched
// by brute force. Built from a commit by scanning its node map; the first embedding
// inserted fixes the dimension and embeddings of any other dimension are skipped.
//
// Rows live in one contiguous float array laid out in blocks of kRowBlock rows,
// column-major inside a block (dot_kernels.h), so a search streams the array once with
// every SIMD lane summing one row in element order: the scores are bit for bit those of
// the plain in-order loop. The layout is kept up to date by every insertion, so an index
// is always ready to search. An index is not thread-safe while it is being filled; once
// filled it is read-only and may be searched from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/stable_id.h"
#include "retrieve/dot_kernels.h"
#include "objects/commit.h"
#include "objects/embedding.h"
#include "retrieve/ranking.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk {

struct VectorIndex {
  std::string model;
  uint32_t dim = 0;  // 0 while empty; fixed by the first insertion
  std::vector<StableId> ids;  // row r belongs to ids[r]

  // Takes the embedding when its model is this index's and its dimension matches (the
  // first insertion fixes the dimension). REQUIRES: the embedding's size checked.
  bool insert(const StableId& id, const Embedding& embedding);
  // Appends a row as given (no normalisation). Fixes `dim` on the first row.
  // REQUIRES: values.size() == dim once a row exists.
  void append_row(const StableId& id, std::span<const float> values);
  size_t rows() const { return ids.size(); }
  // Row r's stored values. REQUIRES: r < rows().
  std::vector<float> row(size_t r) const;
  // The blocked rows: ceil(rows / kRowBlock) blocks of dim * kRowBlock floats, the lanes
  // past the last row zero.
  const std::vector<float>& blocks() const { return blocks_; }
  // The dot product of `query` with every row, in row order, by `kernel`.
  // REQUIRES: query.size() == dim; `kernel` supported.
  std::vector<float> scores(std::span<const float> query, DotKernel kernel) const;

 private:
  std::vector<float> blocks_;
};

// Divides by the L2 norm (sum of squares in order) when it is positive and finite.
void normalise(std::span<float> v);

// Whether VESK_DEBUG_VEC is set to valid UTF-8 text (the empty text included); read on
// every call.
bool vector_debug_enabled();

// Scans the head commit's nodes (null head: the not-initialised error). A stored entry
// whose size does not match its dimension fails with the embedding size mismatch; load
// and decode failures abort. With VESK_DEBUG_VEC set to any valid UTF-8 text (the empty
// text included), writes up to three "[vesk-debug-vec] node ..." lines and one summary
// line to standard error.
[[nodiscard]] Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                                     std::string_view model);

// Cosine similarity against every row, best first (ties by node id, NaN last), at most
// k hits. An empty index gives no hits whatever the query; otherwise a query of another
// length fails with the vector dimension mismatch. Uses best_kernel(); the top k are
// kept in a bounded heap, so the cost beyond the scan is O(rows log k).
[[nodiscard]] Result<std::vector<LaneHit>> vector_search(const VectorIndex& index,
                                                         std::span<const float> query, size_t k);
// The same with a chosen kernel (for tests and benchmarks); identical results for every
// supported kernel. REQUIRES: `kernel` supported.
[[nodiscard]] Result<std::vector<LaneHit>> vector_search_with(const VectorIndex& index,
                                                              std::span<const float> query,
                                                              size_t k, DotKernel kernel);

}  // namespace vesk
