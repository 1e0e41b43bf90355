// The words of a text under the unicode lexical analysis (lexical/analyzer.h), read with
// ICU: the text is normalised by NFKC with case folding, then split by ICU's word break
// iterator (the Unicode word rules, with dictionaries for Chinese, Japanese, Thai and the
// other scripts written without spaces). A segment is kept when its rule status says
// number, letter, kana or ideograph; spaces, punctuation and symbols are dropped, and
// so are segments longer than 64 code points and single letters of alphabets with case
// ("a", "x"; a single ideograph, kana or digit is a word).
//
// Besides each kept segment, its parts are given as pieces, so that a search for a part
// finds the whole: the runs between the punctuation inside a segment ("example" and
// "com" of "example.com", "3" and "14" of "3.14") when there are several, each under the
// same rules as a segment, and each ideograph of a segment of several ("東" and "京" of
// "東京").
//
// Thread-safe: each thread has its own break iterator; the normaliser is ICU's shared
// instance.
#pragma once

#include <functional>
#include <string_view>

namespace vesk {

// Calls `each(word, piece)` for every kept segment in order (`piece` false) followed by
// its pieces (`piece` true). `word` is UTF-8 and valid only during the call. A byte
// that is not valid UTF-8 reads as U+FFFD, which separates words. When ICU cannot be
// set up (its data missing), nothing is called.
void unicode_words(std::string_view text,
                   const std::function<void(std::string_view word, bool piece)>& each);

}  // namespace vesk
