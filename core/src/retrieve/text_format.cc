/*
 * Renders the text pieces of a node: it caps free text by character count and writes numbers in
 * plain decimal. The summary cap is read once per process from the environment through
 * parse_summary_cap. Floats are formatted from the shortest round-trip scientific form, then
 * repositioned without an exponent.
 */
#include "retrieve/text_format.h"

#include <charconv>
#include <limits>

#include "vesk/util/env.h"

namespace vesk {

std::optional<size_t> parse_summary_cap(std::string_view t) {
  // Only one leading '+' is allowed. "+" alone and "" are rejected, and so is any non-digit,
  // including '-' or spaces.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = size_t(c - '0');
    // v*10+d fits exactly when v <= (max-d)/10 under integer division, so the value one past
    // size_t's maximum is rejected instead of wrapping.
    if (v > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t summary_cap_chars() {
  // A function-local static is initialised once, thread-safely, on the first call. An unparseable
  // value falls back to kDefaultSummaryCap.
  static const size_t cap = [] {
    auto env = env_value("VESK_RENDER_SUMMARY_CAP_CHARS");
    if (!env) return kDefaultSummaryCap;
    return parse_summary_cap(*env).value_or(kDefaultSummaryCap);
  }();
  return cap;
}

std::string cap_text(std::string_view text, size_t cap) {
  size_t count = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so each character counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // cut is the byte offset where character number cap (0-based) starts. For "héllo" with cap 2
    // it is 3, giving "hé <...+3 chars>". With cap 0 only the marker remains.
    if (count == cap) cut = i;
    ++count;
  }
  if (count <= cap) return std::string(text);
  std::string out(text.substr(0, cut));
  out += " <...+" + std::to_string(count - cap) + " chars>";
  return out;
}

std::string format_float(double v) {
  // The shortest round-trip digits come from the scientific form ("d.ddde+XX");
  // they are then placed around the decimal point, padding with zeros on either
  // side, so a large integral value keeps only its significant digits.
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back as v.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  size_t e_pos = sci.find('e');
  if (e_pos == std::string_view::npos) return std::string(sci);  // inf / nan
  std::string out;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view e_text = sci.substr(e_pos + 1);
  // from_chars for integers takes a '-' sign but not '+', so the '+' is stripped.
  if (!e_text.empty() && e_text[0] == '+') e_text.remove_prefix(1);
  std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp);
  // The value is 0.<digits> x 10^point.
  long point = long(exp) + 1;
  long n = long(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(size_t(point - n), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point), std::string::npos);
  }
  return out;
}

std::string format_int(Int128 v) {
  bool neg = v < 0;
  // The magnitude is taken as -(v+1)+1 in unsigned, so the most negative Int128 is never negated
  // in signed arithmetic.
  UInt128 u = neg ? UInt128(-(v + 1)) + 1 : UInt128(v);
  std::string digits;
  // Digits are built least significant first and reversed at the end. The do-while makes 0 print
  // "0".
  do {
    digits.push_back(char('0' + int(u % 10)));
    u /= 10;
  } while (u != 0);
  if (neg) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace vesk
