// The one strict UTF-8 decoder, shared by the CBOR reader and by readers of
// environment text: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// One decoded character: its scalar value and how many bytes it took.
struct Utf8Char {
  char32_t value;
  size_t length;
};

// Decodes the character at the start of `text`; nothing when `text` is empty or does
// not start with a well-formed sequence.
std::optional<Utf8Char> decode_utf8_char(std::string_view text);
// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);
// Every scalar value of `text`, or nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

}  // namespace vesk
