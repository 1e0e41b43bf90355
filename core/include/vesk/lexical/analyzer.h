// Lexical analysis for the built-in lexical lane: text -> terms -> a sparse term vector
// of a fixed vocabulary (one per analysis, below), stored as a node's sparse embedding so
// it is versioned and content-addressed like the rest of the node.
//
// Two analyses turn a text into terms, each with its own vocabulary id, since their
// terms differ:
// - simple (kLexicalVocab): the text is split into runs of letters and digits (Unicode
//   classes); each run is lower-cased character by character (Unicode simple case
//   mapping), runs of one character that is not a digit and runs longer than 64
//   characters are dropped.
// - unicode (kUnicodeLexicalVocab): the text is normalised by NFKC with case folding
//   (composed and decomposed accents, ligatures and fullwidth forms become one form) and
//   split by the Unicode word rules with dictionaries for scripts written without spaces
//   (Chinese, Japanese, Thai, ...): segments that are words, numbers, letters, kana or
//   ideographs are kept, spaces and punctuation dropped; the parts of a segment are
//   terms too ("example" of "example.com", "東" of "東京"; lexical/unicode_words.h).
// Either way each word is then stemmed with the Snowball stemmer of the chosen language
// and a term's id is the 32-bit FNV-1a hash of its stemmed UTF-8 bytes, so both analyses
// give an ASCII word the same id.
//
// Weights (BM25 split between document and query): a document's term weight is
// tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / kAssumedLength)) with k1 = 1.2, b = 0.75,
// dl the document's term count and kAssumedLength 16 terms (documents are short texts
// whose corpus average is not known when they are committed); a query's term weight is
// the inverse document frequency ln(1 + (N - df + 0.5) / (df + 0.5)) over the index it
// runs against (retrieve/lexical_query.h). Their dot product is the BM25 score of the
// document.
//
// Thread-safe: stemmers and word break iterators are kept per thread (ICU's normaliser
// is shared and thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"

namespace vesk {

inline constexpr std::string_view kLexicalVocab = "vesk-lex-1";
inline constexpr std::string_view kUnicodeLexicalVocab = "vesk-lex-2";

enum class LexicalAnalysis : uint8_t {
  kSimple = 0,   // vocabulary kLexicalVocab
  kUnicode = 1,  // vocabulary kUnicodeLexicalVocab
};
// Every analysis, in the order a search runs them.
inline constexpr LexicalAnalysis kLexicalAnalyses[] = {LexicalAnalysis::kSimple,
                                                       LexicalAnalysis::kUnicode};

// The vocabulary id of `analysis`'s vectors.
std::string_view lexical_vocab(LexicalAnalysis analysis);
// The analysis whose vocabulary is `vocab_id`; nothing for any other vocabulary.
std::optional<LexicalAnalysis> lexical_analysis_of(std::string_view vocab_id);
inline constexpr std::string_view kDefaultLexicalLanguage = "english";

// Whether `language` names a Snowball stemmer ("english", "german", "french", ...).
bool lexical_language_known(std::string_view language);
// The known language names, comma-separated, for messages.
std::string lexical_languages();

// The term ids of `text` in order of appearance (repeats kept), simple analysis.
// REQUIRES: lexical_language_known(language).
std::vector<uint32_t> lexical_terms(std::string_view text, std::string_view language);
// The same under `analysis`. A text that is not valid UTF-8 is read with each bad byte
// as a separator.
std::vector<uint32_t> lexical_terms(std::string_view text, std::string_view language,
                                    LexicalAnalysis analysis);

// The document vector of `text`: one entry per distinct term, ids ascending, vocabulary
// kLexicalVocab; empty indices when the text has no term.
SparseEmbedding lexical_document(std::string_view text, std::string_view language);
// The same under `analysis`, vocabulary lexical_vocab(analysis).
SparseEmbedding lexical_document(std::string_view text, std::string_view language,
                                 LexicalAnalysis analysis);

// The text a node is indexed by: its summary and the values of its text properties
// (keys not starting with "vesk:"), in key order, separated by line feeds.
std::string lexical_text_of(const Node& node);

// Gives `node` the lexical document vector of lexical_text_of(node), unless it carries a
// sparse embedding of another vocabulary (which is left alone). A node that carries a
// vector of the unicode analysis keeps that analysis, so a node moved to it never moves
// back; any other node gets the simple analysis.
void apply_lexical(Node& node, std::string_view language);
// Gives `node` the lexical document vector of lexical_text_of(node) under `analysis`,
// replacing a vector of either lexical vocabulary; a sparse embedding of a vocabulary
// that is not lexical is left alone.
void apply_lexical(Node& node, std::string_view language, LexicalAnalysis analysis);

}  // namespace vesk
