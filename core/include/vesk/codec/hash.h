// Hash functions: SHA2-256 (block identifiers) through libcrypto, and BLAKE3 (value
// digests, embedding keys, merge change identifiers, prolly boundaries) through the
// reference C library. All are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "vesk/codec/bytes.h"

namespace vesk {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256(ByteView data);
Digest32 blake3_256(ByteView data);
Digest32 blake3_keyed(const std::array<uint8_t, 32>& key, ByteView data);

// Incremental BLAKE3-256, for digests of data produced piecewise.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  void update(const uint8_t* data, size_t n);
  void update(ByteView data) { update(data.data(), data.size()); }
  Digest32 finalize() const;

 private:
  struct State;
  State* state_;
};

}  // namespace vesk
