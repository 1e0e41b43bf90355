#include "retrieve/lexical_lane.h"

#include <algorithm>

#include "retrieve/scoped_lanes.h"
#include "retrieve/sparse_cache.h"
#include "vesk/lexical/analyzer.h"

namespace vesk {

Result<std::vector<LaneHit>> lexical_lane(const Blockstore& store, const Commit* head,
                                          const LexicalQuery& query, size_t k,
                                          const std::vector<StableId>* allowed,
                                          const std::shared_ptr<const SparseIndex>& prebuilt) {
  // The indexes of every lexical vocabulary (built together on a first search).
  std::vector<std::string_view> vocabs;
  std::vector<std::shared_ptr<const SparseIndex>> all;
  for (LexicalAnalysis analysis : kLexicalAnalyses) {
    const std::string_view vocab = lexical_vocab(analysis);
    if (prebuilt && prebuilt->vocab_id == vocab) {
      all.push_back(prebuilt);
    } else {
      vocabs.push_back(vocab);
    }
  }
  VESK_TRY(cached, sparse_indexes_for(store, head, vocabs));
  all.insert(all.end(), cached.begin(), cached.end());
  std::vector<std::shared_ptr<const SparseIndex>> held;
  for (auto& index : all)
    if (index->documents > 0) held.push_back(std::move(index));
  std::vector<const SparseIndex*> indexes;
  for (const auto& index : held) indexes.push_back(index.get());
  std::vector<LaneHit> hits;
  for (const SparseIndex* index : indexes) {
    const SparseEmbedding q = lexical_query(query.text, query.language, *index, indexes);
    std::vector<LaneHit> found = allowed ? sparse_search_within(*index, q, k, *allowed)
                                         : sparse_search(*index, q, k);
    if (hits.empty()) {
      hits = std::move(found);
    } else {
      hits.insert(hits.end(), found.begin(), found.end());
      std::sort(hits.begin(), hits.end(), ranks_before);
      if (hits.size() > k) hits.resize(k);
    }
  }
  return hits;
}

}  // namespace vesk
