/*
 * Writes, sizes and strictly reads unsigned LEB128 varints.
 */
#include "codec/varint.h"

namespace vesk {

void append_varint(std::string& out, uint64_t value) {
  // Example: 300 is written as 0xAC (its low seven bits, 44, plus the continuation bit), then
  // 0x02.
  while (value >= 0x80) {
    out.push_back(char(uint8_t(value) | 0x80));
    value >>= 7;
  }
  out.push_back(char(uint8_t(value)));
}

size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::optional<uint64_t> read_varint(ByteView& in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    uint8_t b = in[i];
    uint64_t group = b & 0x7f;
    // The tenth byte starts at bit 63, so only a group of 0 or 1 still fits in 64 bits.
    if (i == 9 && group > 1) return std::nullopt;  // beyond 64 bits
    value |= group << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte after the first adds nothing, so a shorter encoding of the same value
      // exists.
      if (i > 0 && b == 0) return std::nullopt;  // non-minimal
      in = in.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;  // truncated or longer than 10 bytes
}

}  // namespace vesk
