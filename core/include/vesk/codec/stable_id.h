// StableId: the 16-byte identity of a node across all its versions, a UUID. New ids are
// UUID version 7 with a 42-bit counter (RFC 9562, method 1): one process-wide generator
// hands out strictly increasing ids, also to concurrent callers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vesk/codec/bytes.h"

namespace vesk {

struct StableId {
  std::array<uint8_t, 16> bytes{};

  // A new version-7 id. Thread-safe; strictly increasing within the process.
  static StableId generate();
  // From exactly 16 bytes; else the message "stable id: expected 16 bytes, got N".
  static std::expected<StableId, std::string> from_bytes(ByteView b);
  // From the four UUID spellings (32 hex digits, hyphenated, braced, urn:uuid:), hex
  // digits of either case; else "stable id: not a valid uuid: " + reason.
  static std::expected<StableId, std::string> parse(std::string_view text);
  // Parses and returns only the reason, for callers that word their own prefix.
  static std::expected<StableId, std::string> parse_reason(std::string_view text);

  // Canonical form: 36 characters, lower-case, 8-4-4-4-12.
  std::string to_text() const;
  ByteView view() const { return {bytes.data(), bytes.size()}; }
  std::string_view str() const { return as_chars(view()); }

  friend auto operator<=>(const StableId&, const StableId&) = default;
};

struct StableIdHash {
  size_t operator()(const StableId& id) const;
};

namespace detail {
// The generator step, exposed for tests: given the generator state and a clock reading
// in milliseconds, produce the next id. `random` supplies fresh random bits.
struct UuidV7State {
  uint64_t last_ms = 0;
  uint64_t counter = 0;  // 42 bits
};
StableId next_uuid_v7(UuidV7State& state, uint64_t now_ms, uint64_t (*random)());
}  // namespace detail

}  // namespace vesk
