#include "retrieve/text_format.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace vesk {

std::optional<size_t> parse_summary_cap(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = size_t(c - '0');
    if (v > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t summary_cap_chars() {
  static const size_t cap = [] {
    const char* env = std::getenv("VESK_RENDER_SUMMARY_CAP_CHARS");
    if (env == nullptr) return kDefaultSummaryCap;
    return parse_summary_cap(env).value_or(kDefaultSummaryCap);
  }();
  return cap;
}

std::string cap_text(std::string_view text, size_t cap) {
  size_t count = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (count == cap) cut = i;
    ++count;
  }
  if (count <= cap) return std::string(text);
  std::string out(text.substr(0, cut));
  out += " <...+" + std::to_string(count - cap) + " chars>";
  return out;
}

std::string format_float(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string format_int(Int128 v) {
  bool neg = v < 0;
  UInt128 u = neg ? UInt128(-(v + 1)) + 1 : UInt128(v);
  std::string digits;
  do {
    digits.push_back(char('0' + int(u % 10)));
    u /= 10;
  } while (u != 0);
  if (neg) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace vesk
