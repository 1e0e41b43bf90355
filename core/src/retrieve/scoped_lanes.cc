/*
 * Runs the vector and sparse lanes restricted to an ascending list of allowed ids. The vector lane
 * either scores every row through vector_search and keeps the allowed ones, or binary-searches
 * each allowed id in the sorted index ids and scores that row directly. The sparse lane passes the
 * allowed list to sparse_dot_products. The direct path and the sparse lane end in keep_best.
 */
#include "retrieve/scoped_lanes.h"

#include <algorithm>

namespace vesk {
namespace {

bool contains(const std::vector<StableId>& sorted, const StableId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// nth_element moves the best k to the front unordered, and only those are then fully sorted. With
// 1000 hits and k = 10, just 10 are sorted.
void keep_best(std::vector<LaneHit>& hits, size_t k) {
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + std::ptrdiff_t(k), hits.end(), ranks_before);
    hits.resize(k);
  }
  sort_ranked(hits);
}

}  // namespace

Result<std::vector<LaneHit>> vector_search_within(const VectorIndex& index,
                                                  std::span<const float> query, size_t k,
                                                  const std::vector<StableId>& allowed) {
  std::vector<LaneHit> hits;
  // An empty index with dimension 0 returns no hits before the dimension check, so any query
  // length is accepted.
  if (index.dim == 0 && index.rows() == 0) return hits;
  if (query.size() != index.dim) return fail(Error::vector_dim_mismatch(index.dim, query.size()));
  if (k == 0 || index.rows() == 0 || allowed.empty()) return hits;
  // Rows come in node-map order, which is ascending id order for nodes this system
  // wrote; otherwise (or when most rows are allowed, or the rows are read in place where
  // they can only be scanned) score every row and keep the allowed.
  const bool sorted = std::is_sorted(index.ids.begin(), index.ids.end());
  // The full scan is used when ids are unsorted, rows are read in place, or allowed exceeds an
  // eighth of the rows. For example, 13 allowed of 100 rows gives 104 > 100, so the scan runs. The
  // scan's output is already ranked, and erasing preserves order, so truncating keeps the top k.
  if (!sorted || index.reads_in_place() || allowed.size() * 8 > index.rows()) {
    VESK_TRY(all, vector_search(index, query, index.rows()));
    std::erase_if(all, [&](const LaneHit& h) { return !contains(allowed, h.id); });
    if (all.size() > k) all.resize(k);
    return all;
  }
  std::vector<float> q(query.begin(), query.end());
  // Each allowed row's score is the dot product of this normalised query with the stored row.
  normalise(q);
  hits.reserve(allowed.size());
  for (const StableId& id : allowed) {
    auto it = std::lower_bound(index.ids.begin(), index.ids.end(), id);
    // Allowed ids that have no row in the index are skipped.
    if (it == index.ids.end() || *it != id) continue;
    std::vector<float> row = index.row(size_t(it - index.ids.begin()));
    float score = 0.0f;
    for (size_t i = 0; i < q.size(); ++i) score += q[i] * row[i];
    hits.push_back({id, score});
  }
  keep_best(hits, k);
  return hits;
}

std::vector<LaneHit> sparse_search_within(const SparseIndex& index, const SparseEmbedding& query,
                                          size_t k, const std::vector<StableId>& allowed) {
  std::vector<LaneHit> hits;
  // When the indices and values lengths differ, only the shorter count of pairs is used; zero
  // pairs yields no hits.
  size_t pairs = std::min(query.indices.size(), query.values.size());
  // A vocabulary mismatch gives an empty result rather than an error.
  if (index.vocab_id != query.vocab_id || k == 0 || pairs == 0 || index.postings.empty() ||
      allowed.empty())
    return hits;
  hits = sparse_dot_products(index, query, &allowed);
  keep_best(hits, k);
  return hits;
}

}  // namespace vesk
