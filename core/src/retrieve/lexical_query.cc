/*
 * Turns query text into a sparse query vector whose values are BM25 IDF weights. The text is
 * analysed into term ids and deduplicated, and each term that the own index holds gets log1p((n -
 * df + 0.5) / (df + 0.5)). One overload uses the simple analysis and counts within a single index.
 * The other takes the analysis from the index's vocabulary and counts documents and postings
 * across a set of indexes.
 */
#include "vesk/retrieve/lexical_query.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/lexical/analyzer.h"

namespace vesk {
namespace {

// The distinct term ids of `text` under `analysis`, ascending.
std::vector<uint32_t> distinct_terms(std::string_view text, std::string_view language,
                                     LexicalAnalysis analysis) {
  std::vector<uint32_t> ids = lexical_terms(text, language, analysis);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// BM25's inverse document frequency of a term held by `df` of `n` documents.
float idf(float n, float df) { return std::log1p((n - df + 0.5f) / (df + 0.5f)); }

}  // namespace

SparseEmbedding lexical_query(std::string_view text, std::string_view language,
                              const SparseIndex& index) {
  SparseEmbedding q;
  q.vocab_id = std::string(kLexicalVocab);
  const float n = float(index.documents);
  for (uint32_t id : distinct_terms(text, language, LexicalAnalysis::kSimple)) {
    auto it = index.postings.find(id);
    // A term the index lacks would match nothing here, so it is left out of the query.
    if (it == index.postings.end() || it->second.empty()) continue;
    q.indices.push_back(id);
    q.values.push_back(idf(n, float(it->second.size())));
  }
  return q;
}

SparseEmbedding lexical_query(std::string_view text, std::string_view language,
                              const SparseIndex& own,
                              std::span<const SparseIndex* const> indexes) {
  SparseEmbedding q;
  q.vocab_id = own.vocab_id;
  const LexicalAnalysis analysis =
      lexical_analysis_of(own.vocab_id).value_or(LexicalAnalysis::kSimple);
  uint64_t documents = 0;
  for (const SparseIndex* index : indexes) documents += index->documents;
  // The count is clamped before conversion to float, so a very large summed count stays finite.
  const float n = float(std::min<uint64_t>(documents, UINT32_MAX));
  for (uint32_t id : distinct_terms(text, language, analysis)) {
    auto it = own.postings.find(id);
    // Membership is tested in the own index only; the other indexes contribute only to the
    // document frequency.
    if (it == own.postings.end() || it->second.empty()) continue;
    uint64_t postings = 0;
    for (const SparseIndex* index : indexes) {
      auto found = index->postings.find(id);
      if (found != index->postings.end()) postings += found->second.size();
    }
    q.indices.push_back(id);
    q.values.push_back(idf(n, float(postings)));
  }
  return q;
}

}  // namespace vesk
