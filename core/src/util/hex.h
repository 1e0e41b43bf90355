// Lowercase hexadecimal text of bytes (two digits per byte), for ids and messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Appends the two lowercase hexadecimal digits of `byte` to `out`.
inline void append_hex(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 15]);
}

// `bytes` as lowercase hexadecimal digits.
inline std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) append_hex(out, c);
  return out;
}

}  // namespace vesk
