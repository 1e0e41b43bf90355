/*
 * Decides whether VESK_BENCH is on. bench_enabled reads the variable through env_value on every
 * call, and bench_value_on decodes the value as UTF-8, trims Unicode white space from both ends,
 * and rejects an empty value or one of the off-words compared without regard to ASCII case.
 */
#include "bench_switch.h"

#include <string>
#include <string_view>

#include "vesk/codec/utf8.h"
#include "vesk/util/env.h"

namespace vesk::py {
namespace {

constexpr const char kBenchVar[] = "VESK_BENCH";

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool equals_ascii_ci(const std::u32string& text, size_t begin, size_t end,
                     std::string_view word) {
  // Lengths are compared in code points first, so a value like "nope" fails here before any
  // character is read.
  if (end - begin != word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char32_t c = text[begin + k];
    // Only ASCII capitals are folded, so "OFF" matches "off" while every other character is
    // compared as it is.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != char32_t(word[k])) return false;
  }
  return true;
}

// The rule of bench_switch.h applied to one raw value; nullptr stands for "unset".
bool bench_value_on(const char* raw) {
  if (raw == nullptr) return false;
  auto text = decode_utf8(raw);
  if (!text) return false;
  size_t begin = 0;
  size_t end = text->size();
  while (begin < end && is_white_space((*text)[begin])) ++begin;
  while (end > begin && is_white_space((*text)[end - 1])) --end;
  if (begin == end) return false;
  for (std::string_view off : {"0", "no", "off", "false"}) {
    if (equals_ascii_ci(*text, begin, end, off)) return false;
  }
  return true;
}

}  // namespace

bool bench_enabled() {
  auto value = env_value(kBenchVar);
  return bench_value_on(value ? value->c_str() : nullptr);
}

}  // namespace vesk::py
