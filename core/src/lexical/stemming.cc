/*
 * Turns words into term ids: each thread keeps one Snowball stemmer per language, created on first
 * request, and a word's stem is hashed with 32-bit FNV-1a. stemmed_term reads the stem from the
 * stemmer's own buffer, so it hashes before any other call on that stemmer.
 */
#include "lexical/stemming.h"

#include <libstemmer.h>

#include <map>
#include <memory>
#include <string>

namespace vesk {
namespace {

// Lets unique_ptr free a stemmer through libstemmer; a null pointer is never passed to it.
struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

}  // namespace

sb_stemmer* stemmer_for(std::string_view language) {
  // A stemmer is not safe to share between threads.
  thread_local std::map<std::string, std::unique_ptr<sb_stemmer, StemmerDeleter>, std::less<>>
      stemmers;
  // The transparent std::less<> comparator lets the lookup use the string_view without building a
  // std::string.
  auto it = stemmers.find(language);
  if (it == stemmers.end()) {
    std::string name(language);
    // A null result for an unknown language is cached too, so later calls return null without
    // retrying.
    it = stemmers.emplace(name, sb_stemmer_new(name.c_str(), "UTF_8")).first;
  }
  return it->second.get();
}

uint32_t fnv1a(std::string_view bytes) {
  // Each byte is XORed in and then multiplied, so byte order matters; empty input returns this
  // starting value.
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::optional<uint32_t> stemmed_term(sb_stemmer* stemmer, std::string_view word) {
  const sb_symbol* stem = sb_stemmer_stem(
      stemmer, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
  if (stem == nullptr) return std::nullopt;
  // The stem's length comes from the stemmer, since the stem is not read as a terminated string.
  return fnv1a(std::string_view(reinterpret_cast<const char*>(stem),
                                size_t(sb_stemmer_length(stemmer))));
}

}  // namespace vesk
