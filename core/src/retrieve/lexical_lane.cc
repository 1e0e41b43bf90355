/*
 * Runs lexical search over every lexical vocabulary that holds documents and merges the
 * per-vocabulary hit lists by score. It also computes, for given nodes, the share of the query's
 * IDF weight that their lexical vectors contain. Both paths use `lexical_indexes`, which fetches
 * the indexes through the sparse cache and drops empty ones. Both also weigh terms by document
 * frequency summed over all those indexes.
 */
#include "retrieve/lexical_lane.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "retrieve/scoped_lanes.h"
#include "retrieve/sparse_cache.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/retrieve/lexical_query.h"

namespace vesk {
namespace {

// The lexical indexes of `head` that hold documents, one per vocabulary.
Result<std::vector<std::shared_ptr<const SparseIndex>>> lexical_indexes(const Blockstore& store,
                                                                        const Commit* head) {
  std::vector<std::string_view> vocabs;
  for (LexicalAnalysis analysis : kLexicalAnalyses) vocabs.push_back(lexical_vocab(analysis));
  VESK_TRY(all, sparse_indexes_for(store, head, vocabs));
  std::vector<std::shared_ptr<const SparseIndex>> held;
  for (auto& index : all)
    if (index->documents > 0) held.push_back(std::move(index));
  return held;
}

}  // namespace

Result<std::vector<LaneHit>> lexical_lane(const Blockstore& store, const Commit* head,
                                          const LexicalQuery& query, size_t k,
                                          const std::vector<StableId>* allowed) {
  // The indexes of every lexical vocabulary (built together on a first search).
  VESK_TRY(held, lexical_indexes(store, head));
  std::vector<const SparseIndex*> indexes;
  for (const auto& index : held) indexes.push_back(index.get());
  std::vector<LaneHit> hits;
  for (const SparseIndex* index : indexes) {
    // The query is built in this index's vocabulary but with IDF over all held indexes, so scores
    // from different vocabularies are comparable when merged.
    const SparseEmbedding q = lexical_query(query.text, query.language, *index, indexes);
    std::vector<LaneHit> found = allowed ? sparse_search_within(*index, q, k, *allowed)
                                         : sparse_search(*index, q, k);
    // The first list is taken as it is; each later list is merged in, re-sorted and cut back to
    // `k`.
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

Result<std::vector<std::optional<float>>> lexical_shares(const Blockstore& store,
                                                         const Commit* head,
                                                         const LexicalQuery& query,
                                                         std::span<const Node* const> nodes) {
  std::vector<std::optional<float>> out(nodes.size());
  VESK_TRY(held, lexical_indexes(store, head));
  double documents = 0;
  for (const auto& index : held) documents += index->documents;
  // Per analysis: the query's distinct terms (ascending) with their weights, and the
  // weight of them all.
  struct Weighed {
    std::vector<std::pair<uint32_t, double>> terms;
    double total = 0;
  };
  // One lazily filled slot per analysis, so the query is analysed and weighed at most once per
  // analysis, however many nodes share it.
  std::optional<Weighed> weighed[std::size(kLexicalAnalyses)];
  for (size_t n = 0; n < nodes.size(); ++n) {
    const auto& doc = nodes[n]->sparse_embed;
    if (!doc) continue;
    const auto analysis = lexical_analysis_of(doc->vocab_id);
    if (!analysis) continue;
    std::optional<Weighed>& w = weighed[size_t(*analysis)];
    if (!w) {
      w.emplace();
      std::vector<uint32_t> terms = lexical_terms(query.text, query.language, *analysis);
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      for (uint32_t term : terms) {
        double df = 0;
        for (const auto& index : held)
          if (auto it = index->postings.find(term); it != index->postings.end())
            df += double(it->second.size());
        // BM25 IDF over all indexes together: with 100 documents, a df of 0 gives log1p(201),
        // about 5.3, and a df of 100 gives about 0.005.
        const double weight = std::log1p((documents - df + 0.5) / (df + 0.5));
        w->terms.emplace_back(term, weight);
        w->total += weight;
      }
    }
    // A zero total means the query had no term under this analysis, and the node is left without a
    // share.
    if (w->total <= 0) continue;
    double held_weight = 0;
    for (const auto& [term, weight] : w->terms)
      // A linear search: a vector some other writer stored need not be sorted.
      if (std::find(doc->indices.begin(), doc->indices.end(), term) != doc->indices.end())
        held_weight += weight;
    // For example, with term weights 3 and 1 and a node holding only the first term, the share is
    // 0.75.
    out[n] = float(std::min(1.0, held_weight / w->total));
  }
  return out;
}

}  // namespace vesk
