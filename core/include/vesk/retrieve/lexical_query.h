// The query half of the lexical lane's BM25 weights: a query text analysed like the
// documents (lexical/analyzer.h) and each distinct term weighted by its inverse
// document frequency ln(1 + (N - df + 0.5) / (df + 0.5)) over the index it runs against,
// so its dot product with a document vector is the document's BM25 score.
//
// Thread-safe (the analysis is; the indexes are only read).
#pragma once

#include <span>
#include <string_view>

#include "vesk/objects/embedding.h"
#include "vesk/retrieve/sparse_index.h"

namespace vesk {

// The query vector of `text` against `index` (simple analysis, vocabulary
// kLexicalVocab): each distinct term the index knows, weighted by its inverse document
// frequency there; ids ascending. REQUIRES: lexical_language_known(language).
SparseEmbedding lexical_query(std::string_view text, std::string_view language,
                              const SparseIndex& index);

// The query vector of `text` for the index of one analysis when a repository holds
// vectors of several: `indexes` are the lexical indexes of one commit, one per
// vocabulary, `own` among them. The text is analysed by the analysis of `own`'s
// vocabulary (REQUIRES: a lexical vocabulary); each distinct term `own` knows is weighted
// by its inverse document frequency over all of `indexes` together (N the sum of their
// documents, df the sum of the term's posting-list lengths, the analyses sharing the ids
// of the words they agree on), so the scores of the indexes' hits are comparable. With
// `own` the only index that holds documents, a kLexicalVocab `own` gets what
// lexical_query(text, language, own) gives.
SparseEmbedding lexical_query(std::string_view text, std::string_view language,
                              const SparseIndex& own,
                              std::span<const SparseIndex* const> indexes);

}  // namespace vesk
