// Small fixtures for the prolly tests: keys from numbers, distinct values, random maps.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prolly/boundary.h"
#include "vesk/codec/cid.h"
#include "vesk/prolly/key.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk::prolly::testing {

// The key whose 16 bytes are `hi` then `lo`, both big-endian, so keys order as numbers.
inline ProllyKey key_of(uint64_t hi, uint64_t lo = 0) {
  ProllyKey k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[size_t(i)] = uint8_t(hi >> (56 - 8 * i));
    k.bytes[size_t(8 + i)] = uint8_t(lo >> (56 - 8 * i));
  }
  return k;
}

// A distinct Cid per number.
inline Cid value_of(uint64_t n) {
  std::string s = "value " + std::to_string(n);
  return Cid::of_block(as_bytes(s));
}

inline ProllyKey random_key(std::mt19937_64& rng) { return key_of(rng(), rng()); }

inline std::map<ProllyKey, Cid> random_map(std::mt19937_64& rng, size_t n) {
  std::map<ProllyKey, Cid> m;
  while (m.size() < n) m.emplace(random_key(rng), value_of(rng()));
  return m;
}

// Ascending keys, the i-th (1-based) with `stride * i` in its first eight bytes and a
// searched tail in the last eight, such that the window ending at position i passes
// the boundary threshold exactly when `pass(i)` says so, for every i from 4 on.
inline std::vector<ProllyKey> keys_with_windows(size_t n, const std::function<bool(size_t)>& pass,
                                                uint64_t stride = 1) {
  std::mt19937_64 rng(99);
  std::vector<ProllyKey> keys;
  while (keys.size() < n) {
    size_t i = keys.size() + 1;
    ProllyKey k = key_of(stride * i, rng());
    if (i >= 4) {
      std::array<uint8_t, kWindowSize> window{};
      for (size_t j = 0; j < 3; ++j)
        std::memcpy(window.data() + 16 * j, keys[i - 4 + j].bytes.data(), 16);
      std::memcpy(window.data() + 48, k.bytes.data(), 16);
      if (digest_passes_threshold(window_digest(window)) != pass(i)) continue;
    }
    keys.push_back(k);
  }
  return keys;
}

inline std::string to_hex(ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}


// A memory store that records the order of `put_trusted` calls, can fail the put after
// a given count with an io error, and can pretend some blocks are missing.
class RecordingStore final : public Blockstore {
 public:
  std::string describe() const override { return "RecordingStore"; }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  Result<std::optional<Bytes>> get(const Cid& cid) const override {
    if (hidden.contains(cid)) return std::optional<Bytes>();
    return inner_.get(cid);
  }
  Status put_trusted(const Cid& cid, const Bytes& bytes) override {
    if (fail_after && puts.size() >= *fail_after) return fail(Error::io("disk full"));
    puts.push_back(cid);
    return inner_.put_trusted(cid, bytes);
  }
  Status delete_block(const Cid& cid) override { return inner_.delete_block(cid); }

  std::vector<Cid> puts;
  std::optional<size_t> fail_after;
  std::set<Cid> hidden;

 private:
  MemoryBlockstore inner_;
};

}  // namespace vesk::prolly::testing
