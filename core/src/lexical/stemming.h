// Stemming and hashing shared by the lexical analyses: a word becomes its term id, the
// 32-bit FNV-1a hash of the UTF-8 bytes the Snowball stemmer of the language gives.
//
// Thread-safe: each thread has its own stemmer per language.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct sb_stemmer;

namespace vesk {

// This thread's stemmer for `language`; null for a language Snowball does not know.
// Valid until the thread ends.
sb_stemmer* stemmer_for(std::string_view language);

// The 32-bit FNV-1a hash of `bytes`.
uint32_t fnv1a(std::string_view bytes);

// The term id of the lower-cased UTF-8 `word` stemmed by `stemmer` (not null); nothing
// when the stemmer fails (out of memory).
std::optional<uint32_t> stemmed_term(sb_stemmer* stemmer, std::string_view word);

}  // namespace vesk
