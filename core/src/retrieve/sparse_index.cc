#include "vesk/retrieve/sparse_index.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

bool SparseIndex::insert(const StableId& id, const SparseEmbedding& e) {
  if (e.vocab_id != vocab_id || e.indices.empty()) return false;
  size_t n = std::min(e.indices.size(), e.values.size());
  for (size_t i = 0; i < n; ++i) postings[e.indices[i]].emplace_back(id, e.values[i]);
  if (documents != UINT32_MAX) ++documents;
  return true;
}

void SparseIndex::finish() {
  for (auto& [term, list] : postings)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

Result<SparseIndex> build_sparse_index(const Blockstore& store, const Commit* head,
                                       const SparseEmbedding& query) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  SparseIndex index;
  index.vocab_id = query.vocab_id;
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

std::vector<LaneHit> sparse_search(const SparseIndex& index, const SparseEmbedding& query,
                                   size_t k) {
  std::vector<LaneHit> hits;
  size_t pairs = std::min(query.indices.size(), query.values.size());
  if (index.vocab_id != query.vocab_id || k == 0 || pairs == 0 || index.postings.empty())
    return hits;
  // Accumulation only: the output order comes from the total rank order below.
  std::unordered_map<StableId, float, StableIdHash> acc;
  for (size_t i = 0; i < pairs; ++i) {
    auto it = index.postings.find(query.indices[i]);
    if (it == index.postings.end()) continue;
    for (const auto& [id, w] : it->second) {
      float& a = acc[id];
      a = w * query.values[i] + a;
    }
  }
  hits.reserve(acc.size());
  for (const auto& [id, score] : acc) hits.push_back({id, score});
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + std::ptrdiff_t(k), hits.end(), ranks_before);
    hits.resize(k);
  }
  sort_ranked(hits);
  return hits;
}

}  // namespace vesk
