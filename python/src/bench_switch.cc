#include "bench_switch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk::py {
namespace {

constexpr const char kBenchVar[] = "VESK_BENCH";

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = uint8_t(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (s.size() - i < len) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto b = uint8_t(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool equals_ascii_ci(const std::vector<char32_t>& text, size_t begin, size_t end,
                     std::string_view word) {
  if (end - begin != word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char32_t c = text[begin + k];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != char32_t(word[k])) return false;
  }
  return true;
}

}  // namespace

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

bool bench_enabled() { return bench_value_on(std::getenv(kBenchVar)); }

}  // namespace vesk::py
