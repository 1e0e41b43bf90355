/*
 * Converts bytes to and from lower-case unpadded base32 by passing bits through a small buffer,
 * and to and from base58btc by base conversion of the whole number.
 */
#include "codec/multibase.h"

#include <algorithm>
#include <vector>

namespace vesk {
namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}  // namespace

std::string base32_lower_encode(ByteView data) {
  std::string out;
  // This is ceil(8n/5) characters; for example, five bytes give exactly eight.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      // Only the low `bits` bits of the buffer are pending; older bits shifted higher are masked
      // off here.
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // A leftover of 1 to 4 bits is padded with zeros on the right. Example: one 0xff byte emits
  // index 31 and leaves 3 bits, which pad to index 28.
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32_lower_decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(char((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Rejects what the encoder never emits: five or more leftover bits (a lone final character) or
  // padding bits that are not zero.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base58btc_encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base-58 digits, least significant first
  for (size_t i = zeros; i < data.size(); ++i) {
    // Multiplies the number so far by 256 and adds the byte; digits stay below 58, so the carry
    // never exceeds 57*256+255.
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  // Each leading zero byte becomes one '1', the alphabet's zero digit, because the numeric
  // conversion drops leading zeros.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

std::optional<std::string> base58btc_decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = zeros; i < text.size(); ++i) {
    // Any character outside the alphabet fails the whole decode.
    const char* p = std::find(kBase58, kBase58 + 58, text[i]);
    if (p == kBase58 + 58) return std::nullopt;
    uint32_t carry = uint32_t(p - kBase58);
    for (auto& b : bytes) {
      carry += uint32_t(b) * 58;
      b = uint8_t(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(uint8_t(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(zeros, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(char(*it));
  return out;
}

}  // namespace vesk
