// Lexical analysis for the built-in lexical lane: text -> terms -> a sparse term vector
// of the fixed vocabulary kLexicalVocab, stored as a node's sparse embedding so it is
// versioned and content-addressed like the rest of the node.
//
// Terms: the text is split into runs of letters and digits (Unicode classes); each run
// is lower-cased character by character (Unicode simple case mapping), runs of one
// character that is not a digit and runs longer than 64 characters are dropped, and the
// rest are stemmed with the Snowball stemmer of the chosen language. A term's id is the
// 32-bit FNV-1a hash of its stemmed UTF-8 bytes.
//
// Weights (BM25 split between document and query): a document's term weight is
// tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / kAssumedLength)) with k1 = 1.2, b = 0.75,
// dl the document's term count and kAssumedLength 16 terms (documents are short texts
// whose corpus average is not known when they are committed); a query's term weight is
// the inverse document frequency ln(1 + (N - df + 0.5) / (df + 0.5)) over the index it
// runs against. Their dot product is the BM25 score of the document.
//
// Thread-safe: stemmers are kept per thread and language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/retrieve/sparse_index.h"

namespace vesk {

inline constexpr std::string_view kLexicalVocab = "vesk-lex-1";
inline constexpr std::string_view kDefaultLexicalLanguage = "english";

// Whether `language` names a Snowball stemmer ("english", "german", "french", ...).
bool lexical_language_known(std::string_view language);
// The known language names, comma-separated, for messages.
std::string lexical_languages();

// The term ids of `text` in order of appearance (repeats kept).
// REQUIRES: lexical_language_known(language).
std::vector<uint32_t> lexical_terms(std::string_view text, std::string_view language);

// The document vector of `text`: one entry per distinct term, ids ascending, vocabulary
// kLexicalVocab; empty indices when the text has no term.
SparseEmbedding lexical_document(std::string_view text, std::string_view language);

// The text a node is indexed by: its summary and the values of its text properties
// (keys not starting with "vesk:"), in key order, separated by line feeds.
std::string lexical_text_of(const Node& node);

// Gives `node` the lexical document vector of lexical_text_of(node), unless it carries a
// sparse embedding of another vocabulary (which is left alone).
void apply_lexical(Node& node, std::string_view language);

// The query vector of `text` against `index`: each distinct term the index knows,
// weighted by its inverse document frequency there; ids ascending.
SparseEmbedding lexical_query(std::string_view text, std::string_view language,
                              const SparseIndex& index);

}  // namespace vesk
