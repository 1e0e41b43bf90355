/*
 * Decodes UTF-8 strictly, one character at a time, and builds validation and whole-string decoding
 * on top of that. Only shortest-form scalar values up to 0x10FFFF, excluding surrogates, are
 * accepted.
 */
#include "vesk/codec/utf8.h"

#include <cstdint>

namespace vesk {

std::optional<Utf8Char> decode_utf8_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = uint8_t(text[0]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Lead bytes 0x80 to 0xBF (continuation bytes) and 0xF8 and above end up here.
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = uint8_t(text[k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms: for example, 0xC0 0x80 decodes to 0, which is below 0x80, so it
  // fails.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Utf8Char{cp, len};
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (uint8_t(text[i]) < 0x80) {  // the common case, without the general decode
      ++i;
      continue;
    }
    auto c = decode_utf8_char(text.substr(i));
    if (!c) return false;
    i += c->length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = decode_utf8_char(text.substr(i));
    if (!c) return std::nullopt;
    out.push_back(c->value);
    i += c->length;
  }
  return out;
}

}  // namespace vesk
