/*
 * Splits text into index words with ICU: the text is NFKC-casefolded once, then walked with a
 * per-thread word break iterator, and each segment whose rule status marks a word and that passes
 * keeps() goes to the callback. The segment's punctuation-separated runs follow it, and so do the
 * single ideographs of an ideographic segment. The normaliser is a process-wide static and the
 * iterator is thread-local; if either cannot be made, no words are given. All offsets are UTF-16
 * indices into the normalised string.
 */
#include "lexical/unicode_words.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Counted in code points, not bytes or UTF-16 units.
constexpr int32_t kMaxWordChars = 64;

const icu::Normalizer2* nfkc_casefold() {
  // Built once per process; a failure is cached as null and is not retried.
  static const icu::Normalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return normalizer;
}

// This thread's word break iterator (making one loads the rules and dictionaries, so it
// is kept); null when ICU cannot make one.
icu::BreakIterator* word_iterator() {
  // A failure is cached as null for this thread.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

bool is_word_status(int32_t status) {
  // The half-open range covers the number, letter, kana and ideograph statuses; the none range
  // (spaces, punctuation, symbols) lies below it.
  return status >= UBRK_WORD_NONE_LIMIT && status < UBRK_WORD_IDEO_LIMIT;
}

// Whether the text[start, end) may stand as a term: not too long, and not a single
// letter of an alphabet with case.
bool keeps(const icu::UnicodeString& text, int32_t start, int32_t end) {
  int32_t chars = text.countChar32(start, end - start);
  if (chars == 0 || chars > kMaxWordChars) return false;
  if (chars > 1) return true;
  UChar32 c = text.char32At(start);
  // "a" is dropped, while "7" (not alphabetic) and a kana (not cased) are kept.
  return !(u_isalpha(c) && u_hasBinaryProperty(c, UCHAR_CASED));
}

}  // namespace

void unicode_words(std::string_view text,
                   const std::function<void(std::string_view word, bool piece)>& each) {
  const icu::Normalizer2* normalizer = nfkc_casefold();
  icu::BreakIterator* words = word_iterator();
  if (normalizer == nullptr || words == nullptr) return;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))), status);
  if (U_FAILURE(status)) return;
  // The iterator walks `normalized`, which lives until this function returns.
  words->setText(normalized);
  std::string utf8;
  std::vector<std::pair<int32_t, int32_t>> runs;
  // The UTF-8 buffer is reused, which is why `word` is valid only during the callback.
  auto emit = [&](int32_t start, int32_t end, bool piece) {
    utf8.clear();
    normalized.tempSubStringBetween(start, end).toUTF8String(utf8);
    each(utf8, piece);
  };
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE;
       start = end, end = words->next()) {
    const int32_t rule = words->getRuleStatus();
    // After next(), the rule status belongs to the segment that just ended at `end`.
    if (!is_word_status(rule) || !keeps(normalized, start, end)) continue;
    emit(start, end, false);
    // Runs between punctuation, when there are several.
    runs.clear();
    bool punctuated = false;
    // The loop runs to i == end, and that last step closes the final run. For "example.com", '.'
    // at 7 closes [0,7) and the end closes [8,11).
    for (int32_t i = start, run = start; i <= end;) {
      const bool at_end = i == end;
      const UChar32 c = at_end ? 0 : normalized.char32At(i);
      if (!at_end && !u_ispunct(c)) {
        i += U16_LENGTH(c);
        continue;
      }
      // Only a real punctuation character sets this; reaching the end does not.
      punctuated = punctuated || !at_end;
      if (run < i && keeps(normalized, run, i)) runs.emplace_back(run, i);
      if (at_end) break;
      i += U16_LENGTH(c);
      run = i;
    }
    // For "a.com" only "com" survives keeps(), so there is a single run and no piece repeats part
    // of the word.
    if (punctuated && runs.size() > 1)
      for (const auto& [from, to] : runs) emit(from, to, true);
    // The ideographs of an ideographic word of several characters.
    if (rule >= UBRK_WORD_IDEO && normalized.countChar32(start, end - start) > 1) {
      for (int32_t i = start; i < end;) {
        UChar32 c = normalized.char32At(i);
        int32_t next = i + U16_LENGTH(c);
        // Kana or digits inside an ideographic segment are not emitted alone. "東京" gives "東" and
        // "京".
        if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) emit(i, next, true);
        i = next;
      }
    }
  }
}

}  // namespace vesk
