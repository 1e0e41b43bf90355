// ProllyKey: the 16-byte key of a prolly tree. Keys are opaque here; callers derive
// them (a node's StableId, an index key). They order by unsigned bytewise comparison,
// which is also the order of their entries in every chunk.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"

namespace vesk::prolly {

inline constexpr size_t kKeySize = 16;

struct ProllyKey {
  std::array<uint8_t, kKeySize> bytes{};

  // From exactly 16 bytes; any other length fails with the decode error
  // "invalid length N, expected 16".
  [[nodiscard]] static Result<ProllyKey> from_bytes(ByteView b);

  ByteView view() const { return {bytes.data(), bytes.size()}; }
  // "ProllyKey(" + 32 lowercase hexadecimal digits + ")", for messages.
  std::string to_text() const;

  friend bool operator==(const ProllyKey& a, const ProllyKey& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), kKeySize) == 0;
  }
  friend std::strong_ordering operator<=>(const ProllyKey& a, const ProllyKey& b) {
    int r = std::memcmp(a.bytes.data(), b.bytes.data(), kKeySize);
    return r < 0 ? std::strong_ordering::less
                 : (r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

struct ProllyKeyHash {
  size_t operator()(const ProllyKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    return size_t(a * 0x9e3779b97f4a7c15ULL ^ b);
  }
};

}  // namespace vesk::prolly
