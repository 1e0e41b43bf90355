// Chunk boundaries: whether a chunk ends after an item depends only on how many items
// the chunk holds and on the keys of its last four items, never on edit history, so
// equal maps always chunk alike and an edit disturbs only the chunks near it. The same
// rule and constants apply at every level of every tree.
//
// After an item with key k is appended to the current chunk (n items now):
//   n < 16            no boundary (nothing is hashed);
//   n >= 512          boundary (nothing is hashed);
//   otherwise         boundary iff the keyed BLAKE3 of the 64-byte window (the last four
//                     keys, oldest first) has its first 8 bytes, read little-endian,
//                     at most kBoundaryThreshold (about one position in 48).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk/codec/hash.h"
#include "vesk/prolly/key.h"

namespace vesk::prolly {

inline constexpr size_t kMinChunkItems = 16;
inline constexpr size_t kMaxChunkItems = 512;
// floor(2^64 / 48) - 1.
inline constexpr uint64_t kBoundaryThreshold = 0x0555555555555554ULL;
inline constexpr size_t kWindowKeys = 4;
inline constexpr size_t kWindowSize = kWindowKeys * kKeySize;

// The 32-byte hash key: ASCII "vesk-prolly-rh-1" followed by 16 zero bytes.
inline constexpr std::array<uint8_t, 32> kBoundaryHashKey = {
    'v', 'e', 's', 'k', '-', 'p', 'r', 'o', 'l', 'l', 'y', '-', 'r', 'h', '-', '1'};

// The threshold test on the number read from a digest.
constexpr bool passes_threshold(uint64_t v) { return v <= kBoundaryThreshold; }
// The threshold test on a whole digest (its first 8 bytes, little-endian).
bool digest_passes_threshold(const Digest32& digest);
// The keyed hash of a window.
Digest32 window_digest(const std::array<uint8_t, kWindowSize>& window);

// The boundary state of the chunk being built at one level: a fixed window shifted in
// place (no allocation per item) and the item count. Not thread-safe; one per level.
class BoundaryWindow {
 public:
  // Records an item appended to the current chunk and says whether the chunk ends after
  // it. On a boundary the state is reset for the next chunk. `known_hash` is the
  // threshold test's result for this window when the caller already knows it (the same
  // four keys were tested before); it then replaces the hash, and is ignored where the
  // rule hashes nothing.
  bool push(const ProllyKey& key, std::optional<bool> known_hash = std::nullopt);
  // Items in the current chunk; 0 right after a boundary.
  size_t count() const { return count_; }
  void reset();

 private:
  std::array<uint8_t, kWindowSize> window_{};
  size_t count_ = 0;
};

}  // namespace vesk::prolly
