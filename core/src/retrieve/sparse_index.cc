/*
 * Builds a sparse inverted index for one vocabulary by walking a commit's node map, and scores
 * sparse queries against it. insert appends (node, weight) pairs to per-term posting lists. finish
 * orders each list by id. Both builders call finish after their scan, so sparse_dot_products can
 * treat each list as an ascending run, merge the runs and sum each node's products in query order.
 * sparse_search keeps the best k of those sums. The multi-vocabulary builder fills several indexes
 * from a single scan.
 */
#include "vesk/retrieve/sparse_index.h"

#include <algorithm>
#include <map>

#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

// Embeddings of another vocabulary, or with no indices, are refused. Pairs past the shorter of
// indices and values are dropped: indices {3,7,9} with values {0.5,0.2} post only terms 3 and 7.
bool SparseIndex::insert(const StableId& id, const SparseEmbedding& e) {
  if (e.vocab_id != vocab_id || e.indices.empty()) return false;
  size_t n = std::min(e.indices.size(), e.values.size());
  for (size_t i = 0; i < n; ++i) postings[e.indices[i]].emplace_back(id, e.values[i]);
  // Saturates instead of wrapping to zero.
  if (documents != UINT32_MAX) ++documents;
  return true;
}

// The sort is stable, so a node posted twice to one term keeps its insertion order.
void SparseIndex::finish() {
  for (auto& [term, list] : postings)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

Result<SparseIndex> build_sparse_index(const Blockstore& store, const Commit* head,
                                       const SparseEmbedding& query) {
  // A null head fails before anything is read.
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  SparseIndex index;
  index.vocab_id = query.vocab_id;
  // Every node block is loaded, whatever its vocabulary. Any load error aborts the build, so no
  // partial index is returned.
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    if (node.sparse_embed && node.sparse_embed->vocab_id == query.vocab_id)
      index.insert(node.id, *node.sparse_embed);
  }
  index.finish();
  return index;
}

Result<std::vector<SparseIndex>> build_sparse_indexes(
    const Blockstore& store, const Commit* head, std::span<const std::string_view> vocab_ids) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  // out[i] belongs to vocab_ids[i].
  std::vector<SparseIndex> out(vocab_ids.size());
  for (size_t i = 0; i < vocab_ids.size(); ++i) out[i].vocab_id = std::string(vocab_ids[i]);
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    if (!node.sparse_embed) continue;
    // A node goes into every index whose vocabulary matches, so a vocabulary listed twice yields
    // two equal indexes.
    for (SparseIndex& index : out)
      if (node.sparse_embed->vocab_id == index.vocab_id) index.insert(node.id, *node.sparse_embed);
  }
  for (SparseIndex& index : out) index.finish();
  return out;
}

std::vector<LaneHit> sparse_search(const SparseIndex& index, const SparseEmbedding& query,
                                   size_t k) {
  size_t pairs = std::min(query.indices.size(), query.values.size());
  // A vocabulary mismatch, k of 0, an empty query or an empty index all give no hits.
  if (index.vocab_id != query.vocab_id || k == 0 || pairs == 0 || index.postings.empty())
    return {};
  std::vector<LaneHit> hits = sparse_dot_products(index, query, nullptr);
  if (hits.size() > k) {
    // Moves the k best by ranks_before to the front, unordered. sort_ranked then orders them: with
    // 10 hits and k=3, three are kept and sorted.
    std::nth_element(hits.begin(), hits.begin() + std::ptrdiff_t(k), hits.end(), ranks_before);
    hits.resize(k);
  }
  sort_ranked(hits);
  return hits;
}

std::vector<LaneHit> sparse_dot_products(const SparseIndex& index, const SparseEmbedding& query,
                                         const std::vector<StableId>* allowed) {
  std::vector<LaneHit> hits;
  size_t pairs = std::min(query.indices.size(), query.values.size());
  auto keep = [&](const StableId& id) {
    return !allowed || std::binary_search(allowed->begin(), allowed->end(), id);
  };
  auto by_id = [](const LaneHit& a, const LaneHit& b) { return a.id < b.id; };
  // Every (node, weight * query value) product, one run per query pair in query order,
  // each run in its posting list's order: ascending id once finish() has run (a list
  // that is not is put in that order here, keeping equal ids in list order).
  std::vector<LaneHit> products;
  // The end offsets of the runs in products. A run that added nothing pushes no end, except that
  // the first end may be 0; that empty run merges as a no-op.
  std::vector<size_t> run_ends;
  for (size_t i = 0; i < pairs; ++i) {
    auto it = index.postings.find(query.indices[i]);
    // A query term absent from the index contributes nothing.
    if (it == index.postings.end()) continue;
    const auto run_begin = std::ptrdiff_t(products.size());
    for (const auto& [id, w] : it->second)
      if (keep(id)) products.push_back({id, w * query.values[i]});
    // Lists that finish() already ordered skip the sort.
    if (!std::is_sorted(products.begin() + run_begin, products.end(), by_id))
      std::stable_sort(products.begin() + run_begin, products.end(), by_id);
    if (run_ends.empty() || run_ends.back() != products.size()) run_ends.push_back(products.size());
  }
  // Stable merges of neighbouring runs until one is left: ascending id, and each node's
  // products stay in query order.
  std::vector<LaneHit> merged(products.size());
  // Each pass merges runs 0+1, 2+3 and so on, so 5 runs become 3, then 2, then 1. std::merge takes
  // from the first range on equal ids, which keeps earlier query pairs first.
  while (run_ends.size() > 1) {
    std::vector<size_t> next_ends;
    size_t begin = 0;
    for (size_t r = 0; r < run_ends.size(); r += 2) {
      size_t mid = run_ends[r];
      // An odd last run is merged with an empty range, which just copies it.
      size_t end = r + 1 < run_ends.size() ? run_ends[r + 1] : mid;
      std::merge(products.begin() + std::ptrdiff_t(begin), products.begin() + std::ptrdiff_t(mid),
                 products.begin() + std::ptrdiff_t(mid), products.begin() + std::ptrdiff_t(end),
                 merged.begin() + std::ptrdiff_t(begin), by_id);
      next_ends.push_back(end);
      begin = end;
    }
    // The last end always equals products.size(), so every pass writes all of merged before the
    // swap.
    products.swap(merged);
    run_ends = std::move(next_ends);
  }
  // Each node's sum, added up in query order from zero.
  for (size_t i = 0; i < products.size();) {
    const StableId& id = products[i].id;
    float a = 0.0f;
    for (; i < products.size() && products[i].id == id; ++i) a = products[i].score + a;
    hits.push_back({id, a});
  }
  return hits;
}

}  // namespace vesk
