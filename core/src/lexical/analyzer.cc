/*
 * Turns text into sparse BM25 document vectors of term ids. The simple analysis decodes UTF-8,
 * keeps runs of letters and digits, lower-cases and stems them; the unicode analysis stems the
 * words of unicode_words. Term counts then become weights. Each vector's vocab id records its
 * analysis, and apply_lexical reads it back to keep a node on the same analysis.
 */
#include "vesk/lexical/analyzer.h"

#include <libstemmer.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <memory>

#include "lexical/stemming.h"
#include "lexical/unicode_words.h"

namespace vesk {
namespace {

// BM25 parameters: k1 bounds how much repeats add, and b sets how much document length counts,
// against an assumed average length of 16 terms.
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kAssumedLength = 16.0f;
constexpr size_t kMaxTermChars = 64;

// The C.UTF-8 character classes and case mapping, made once; null when the C library
// has no such locale (then ASCII is classified and lower-cased by hand and every other
// character counts as a letter, kept as it is).
locale_t utf8_locale() {
  // As a function-local static, the locale is created once, even with concurrent first calls.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

bool is_word_char(char32_t cp, locale_t loc) {
  // U+FFFD marks undecodable bytes and never joins a word, so a bad byte splits words.
  if (cp == 0xFFFD) return false;
  if (loc != locale_t(0)) return iswalnum_l(wint_t(cp), loc) != 0;
  if (cp >= 0x80) return true;
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

char32_t lower(char32_t cp, locale_t loc) {
  if (loc != locale_t(0)) return char32_t(towlower_l(wint_t(cp), loc));
  return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
}

bool is_digit(char32_t cp, locale_t loc) {
  if (loc != locale_t(0)) return iswdigit_l(wint_t(cp), loc) != 0;
  return cp >= '0' && cp <= '9';
}

// Decodes one UTF-8 character at `i` (advancing it); an invalid byte decodes as U+FFFD.
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; a
  // continuation byte or any other lead gets 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte must be 10xxxxxx and adds six bits: C3 A9 gives 0x03, then (0x03 << 6)
  // | 0x29 = 0xE9, which is "é". On failure only one byte is skipped.
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Distinct term ids with their counts, ascending.
std::map<uint32_t, uint32_t> term_counts(std::string_view text, std::string_view language,
                                         LexicalAnalysis analysis, uint32_t& total) {
  std::map<uint32_t, uint32_t> counts;
  uint32_t n = 0;
  for (uint32_t id : lexical_terms(text, language, analysis)) {
    // total counts every occurrence, repeats included, and serves as the document length in the
    // weights.
    ++counts[id];
    ++n;
  }
  total = n;
  return counts;
}

// A document's weights from its term counts (BM25's document half).
SparseEmbedding document_vector(const std::map<uint32_t, uint32_t>& counts, uint32_t total,
                                std::string_view vocab) {
  SparseEmbedding e;
  e.vocab_id = std::string(vocab);
  // With 16 terms, norm = 1.2 * (0.25 + 0.75) = 1.2, so tf 1 weighs 2.2 / 2.2 = 1.0 and tf 2
  // weighs 4.4 / 3.2 = 1.375. With 32 terms, norm is 2.1 and tf 1 weighs about 0.71. Weights stay
  // below k1 + 1 = 2.2.
  const float norm = kK1 * (1.0f - kB + kB * float(total) / kAssumedLength);
  for (const auto& [id, tf] : counts) {
    e.indices.push_back(id);
    e.values.push_back(float(tf) * (kK1 + 1.0f) / (float(tf) + norm));
  }
  return e;
}

// The unicode analysis's terms: each word of unicode_words stemmed; a piece whose term
// is its segment's own term (the "carol" of "carol's") is not counted twice.
std::vector<uint32_t> unicode_terms(std::string_view text, sb_stemmer* stemmer) {
  std::vector<uint32_t> out;
  std::optional<uint32_t> segment;
  unicode_words(text, [&](std::string_view word, bool piece) {
    auto id = stemmed_term(stemmer, word);
    // segment holds the term of the last whole segment, or nothing if it stemmed to no term, so a
    // piece is skipped only when it repeats that term.
    if (!piece) segment = id;
    if (id && !(piece && id == segment)) out.push_back(*id);
  });
  return out;
}

}  // namespace

std::string_view lexical_vocab(LexicalAnalysis analysis) {
  return analysis == LexicalAnalysis::kUnicode ? kUnicodeLexicalVocab : kLexicalVocab;
}

std::optional<LexicalAnalysis> lexical_analysis_of(std::string_view vocab_id) {
  // Inverts lexical_vocab over every known analysis; an unknown vocab id gives nothing.
  for (LexicalAnalysis a : kLexicalAnalyses)
    if (vocab_id == lexical_vocab(a)) return a;
  return std::nullopt;
}

bool lexical_language_known(std::string_view language) {
  for (const char** name = sb_stemmer_list(); *name != nullptr; ++name)
    if (language == *name) return true;
  return false;
}

std::string lexical_languages() {
  std::string out;
  for (const char** name = sb_stemmer_list(); *name != nullptr; ++name) {
    if (!out.empty()) out += ", ";
    out += *name;
  }
  return out;
}

std::vector<uint32_t> lexical_terms(std::string_view text, std::string_view language) {
  std::vector<uint32_t> out;
  sb_stemmer* stemmer = stemmer_for(language);
  // A language without a stemmer yields no terms at all.
  if (stemmer == nullptr) return out;
  locale_t loc = utf8_locale();
  std::string word;
  size_t chars = 0;
  bool digit = false;
  auto flush = [&] {
    // A single character is kept only if it is a digit, so "a" is dropped and "7" kept. A word
    // over 64 characters (code points, not bytes) is dropped whole, not cut.
    if ((chars > 1 || digit) && chars <= kMaxTermChars) {
      if (auto id = stemmed_term(stemmer, word)) out.push_back(*id);
    }
    word.clear();
    chars = 0;
    digit = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_char(text, i);
    if (is_word_char(cp, loc)) {
      append_utf8(word, lower(cp, loc));
      ++chars;
      digit = digit || is_digit(cp, loc);
    } else {
      flush();
    }
  }
  // Flushes the last word when the text does not end in a separator.
  flush();
  return out;
}

std::vector<uint32_t> lexical_terms(std::string_view text, std::string_view language,
                                    LexicalAnalysis analysis) {
  if (analysis == LexicalAnalysis::kSimple) return lexical_terms(text, language);
  sb_stemmer* stemmer = stemmer_for(language);
  if (stemmer == nullptr) return {};
  return unicode_terms(text, stemmer);
}

SparseEmbedding lexical_document(std::string_view text, std::string_view language) {
  return lexical_document(text, language, LexicalAnalysis::kSimple);
}

SparseEmbedding lexical_document(std::string_view text, std::string_view language,
                                 LexicalAnalysis analysis) {
  uint32_t total = 0;
  auto counts = term_counts(text, language, analysis, total);
  return document_vector(counts, total, lexical_vocab(analysis));
}

std::string lexical_text_of(const Node& node) {
  // The summary comes first, then each text property outside the "vesk:" prefix in map order,
  // joined by newlines; properties of other kinds are skipped.
  std::string out = node.summary.value_or("");
  for (const auto& [key, value] : node.props) {
    if (key.starts_with("vesk:") || value.kind() != Value::Kind::kText) continue;
    if (!out.empty()) out += '\n';
    out += value.as_text();
  }
  return out;
}

void apply_lexical(Node& node, std::string_view language) {
  // A node already indexed with the unicode vocab stays on the unicode analysis; any other node,
  // with or without a vector, gets the simple one.
  const bool moved = node.sparse_embed && node.sparse_embed->vocab_id == kUnicodeLexicalVocab;
  apply_lexical(node, language, moved ? LexicalAnalysis::kUnicode : LexicalAnalysis::kSimple);
}

void apply_lexical(Node& node, std::string_view language, LexicalAnalysis analysis) {
  // A sparse vector whose vocab is not a lexical one is left untouched; only absent or lexical
  // vectors are replaced.
  if (node.sparse_embed && !lexical_analysis_of(node.sparse_embed->vocab_id)) return;
  node.sparse_embed = lexical_document(lexical_text_of(node), language, analysis);
}

}  // namespace vesk
