// Cid: the content identifier of a block (CIDv1: version, multicodec, multihash).
// The system's own identifiers are version 1, codec 0x71 (DAG-CBOR), hash code 0x12
// (SHA2-256) with a 32-byte digest; version-0 identifiers are parsed but never made.
// A Cid is a fixed-size value with its digest inline: copying it allocates nothing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vesk/codec/bytes.h"

namespace vesk {

inline constexpr uint64_t kCodecDagCbor = 0x71;
inline constexpr uint64_t kCodecDagPb = 0x70;
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kHashSha256 = 0x12;
inline constexpr uint64_t kHashBlake3 = 0x1e;

struct Cid {
  uint8_t version = 1;
  uint8_t digest_len = 0;
  uint64_t codec = kCodecDagCbor;
  uint64_t hash_code = kHashSha256;
  std::array<uint8_t, 64> digest{};

  // The identifier of a DAG-CBOR block: version 1, SHA2-256 of exactly these bytes.
  static Cid of_block(ByteView bytes);
  // A version-1 identifier from its parts; `digest` is at most 64 bytes.
  static Cid make(uint64_t codec, uint64_t hash_code, ByteView digest);

  // Parses a whole binary form (no trailing bytes). On failure returns the identifier
  // error message, "cid: " + reason or "multihash: " + reason.
  static std::expected<Cid, std::string> from_binary(ByteView bytes);
  // Parses a text form: multibase base32 ("b" prefix) or a bare base58btc version 0.
  static std::expected<Cid, std::string> from_text(std::string_view text);

  ByteView digest_bytes() const { return {digest.data(), digest_len}; }
  std::string to_binary() const;
  void append_binary(std::string& out) const;
  size_t binary_size() const;
  // Base32 multibase for version 1 (59 characters for the system's identifiers),
  // base58btc without prefix for version 0.
  std::string to_text() const;

  friend bool operator==(const Cid& a, const Cid& b) {
    return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
           a.digest_len == b.digest_len &&
           std::memcmp(a.digest.data(), b.digest.data(), a.digest_len) == 0;
  }
  // Version, codec, hash code, digest length, then digest bytes.
  friend std::strong_ordering operator<=>(const Cid& a, const Cid& b) {
    if (auto c = a.version <=> b.version; c != 0) return c;
    if (auto c = a.codec <=> b.codec; c != 0) return c;
    if (auto c = a.hash_code <=> b.hash_code; c != 0) return c;
    if (auto c = a.digest_len <=> b.digest_len; c != 0) return c;
    int r = std::memcmp(a.digest.data(), b.digest.data(), a.digest_len);
    return r < 0 ? std::strong_ordering::less
                 : (r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

struct CidHash {
  size_t operator()(const Cid& c) const {
    uint64_t h = 0;
    std::memcpy(&h, c.digest.data(), sizeof h);
    return size_t(h ^ c.codec ^ (c.hash_code << 8));
  }
};

// Verifies that `bytes` match the claimed identifier, by recomputing the digest with
// the hash function it names (SHA2-256 or BLAKE3-256). Returns the computed identifier
// when the claim can be checked, or nothing for any other hash code.
std::optional<Cid> compute_claimed(const Cid& claimed, ByteView bytes);

}  // namespace vesk

template <>
struct std::hash<vesk::Cid> : vesk::CidHash {};
