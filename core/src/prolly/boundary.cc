/*
 * Implements the boundary rule: each pushed key shifts into a fixed window of the last four keys,
 * and the item count decides whether the window is hashed at all. A boundary clears both window
 * and count, so each chunk starts from a zeroed window.
 */
#include "prolly/boundary.h"

#include <cstring>

namespace vesk::prolly {

bool digest_passes_threshold(const Digest32& digest) {
  uint64_t v = 0;
  // Starting from byte 7 and shifting left puts byte 0 lowest; for example, bytes 01 00 00 00 00
  // 00 00 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[size_t(i)];
  return passes_threshold(v);
}

Digest32 window_digest(const std::array<uint8_t, kWindowSize>& window) {
  return blake3_keyed(kBoundaryHashKey, ByteView(window.data(), window.size()));
}

bool BoundaryWindow::push(const ProllyKey& key, std::optional<bool> known_hash) {
  // Drops the oldest key by shifting the window left one key; memmove is needed because the ranges
  // overlap.
  std::memmove(window_.data(), window_.data() + kKeySize, kWindowSize - kKeySize);
  std::memcpy(window_.data() + kWindowSize - kKeySize, key.bytes.data(), kKeySize);
  ++count_;
  bool boundary;
  if (count_ < kMinChunkItems) {
    boundary = false;
  } else if (count_ >= kMaxChunkItems) {
    boundary = true;
  } else {
    boundary = known_hash ? *known_hash : digest_passes_threshold(window_digest(window_));
  }
  if (boundary) reset();
  return boundary;
}

void BoundaryWindow::reset() {
  window_.fill(0);
  count_ = 0;
}

}  // namespace vesk::prolly
