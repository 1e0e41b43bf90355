/*
 * Generates, parses, prints and hashes 16-byte version-7 UUIDs. generate reads the wall clock and,
 * under a process-wide mutex, passes the time and shared state to next_uuid_v7. That function
 * packs a 48-bit millisecond time, a 42-bit counter and 32 random bits, so ids from one process
 * keep increasing even when the clock stalls or steps back. parse accepts plain, hyphenated,
 * braced and urn forms, and to_text prints the hyphenated form.
 */
#include "vesk/codec/stable_id.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "util/hex.h"

namespace vesk {
namespace {

constexpr uint64_t kCounterMask = (uint64_t(1) << 42) - 1;

uint64_t os_random() {
  uint64_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<uint8_t*>(&v);
  while (got < sizeof v) {
    // Keeps calling until all eight bytes are filled, since one call may return fewer.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += size_t(n);
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

StableId next_uuid_v7(UuidV7State& s, uint64_t now_ms, uint64_t (*random)()) {
  if (now_ms > s.last_ms) {
    s.last_ms = now_ms;
    // Leaving the top counter bit zero allows at least 2^41 increments before the counter
    // overflows within one millisecond.
    s.counter = random() & (kCounterMask >> 1);  // 41 random bits, top bit zero
  } else {
    // A repeated or earlier time keeps the stored time and bumps the counter, so the new id still
    // sorts after the previous one.
    ++s.counter;
    if (s.counter > kCounterMask) {
      // On counter overflow, the stored time moves one millisecond ahead of the clock and the
      // counter is reseeded.
      ++s.last_ms;
      s.counter = random() & (kCounterMask >> 1);
    }
  }
  StableId id;
  auto& b = id.bytes;
  uint64_t ms = s.last_ms & ((uint64_t(1) << 48) - 1);
  for (int i = 0; i < 6; ++i) b[i] = uint8_t(ms >> (40 - 8 * i));
  // The counter holds up to 42 bits: hi takes its top 12 and lo its low 30.
  uint64_t hi = s.counter >> 30;          // 12 bits after the version
  uint64_t lo = s.counter & 0x3fffffff;   // 30 bits after the variant
  // The top nibble of byte 6 holds the version 7 and the top two bits of byte 8 hold the variant
  // 10; hi>>8 fits in 4 bits and lo>>24 in 6, so neither overwrites them.
  b[6] = uint8_t(0x70 | (hi >> 8));
  b[7] = uint8_t(hi);
  b[8] = uint8_t(0x80 | (lo >> 24));
  b[9] = uint8_t(lo >> 16);
  b[10] = uint8_t(lo >> 8);
  b[11] = uint8_t(lo);
  uint64_t r = random();
  // Bytes 12 to 15 take the low 32 bits of a fresh random value.
  for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(r >> (24 - 8 * i));
  return id;
}

}  // namespace detail

StableId StableId::generate() {
  static std::mutex mu;
  static detail::UuidV7State state;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Reading the clock before locking is harmless: a thread that arrives with an older time simply
  // takes the counter branch.
  std::lock_guard lock(mu);
  // A clock reading before the epoch is treated as 0.
  return detail::next_uuid_v7(state, ms > 0 ? uint64_t(ms) : 0, os_random);
}

std::expected<StableId, std::string> StableId::from_bytes(ByteView b) {
  if (b.size() != 16)
    return std::unexpected("stable id: expected 16 bytes, got " + std::to_string(b.size()));
  StableId id;
  std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

std::expected<StableId, std::string> StableId::parse_reason(std::string_view t) {
  std::string_view body = t;
  bool hyphenated;
  if (t.size() == 32) {
    hyphenated = false;
  } else if (t.size() == 36) {
    hyphenated = true;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    // Braced and urn forms are reduced to the 36-character body, so reported positions count from
    // the body rather than from the input.
    body = t.substr(1, 36);
    hyphenated = true;
  } else if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") {
    body = t.substr(9);
    hyphenated = true;
  } else {
    return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                           std::to_string(t.size()));
  }
  StableId id;
  size_t out = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Hyphens must sit at body positions 8, 13, 18 and 23, giving the 8-4-4-4-12 groups; every
    // other character is read as part of a hex pair.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-')
        return std::unexpected("invalid group separator at position " + std::to_string(i));
      continue;
    }
    int hi = hex_value(body[i]);
    int lo = i + 1 < body.size() ? hex_value(body[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return std::unexpected("invalid character at position " + std::to_string(bad));
    }
    id.bytes[out++] = uint8_t(hi << 4 | lo);
    // The loop's own increment then moves past the second digit of the pair.
    ++i;
  }
  if (out != 16) return std::unexpected(std::string("invalid group layout"));
  return id;
}

std::expected<StableId, std::string> StableId::parse(std::string_view text) {
  auto r = parse_reason(text);
  if (!r) return std::unexpected("stable id: not a valid uuid: " + r.error());
  return r;
}

std::string StableId::to_text() const {
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 layout at two characters
    // per byte.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    append_hex(s, bytes[i]);
  }
  return s;
}

size_t StableIdHash::operator()(const StableId& id) const {
  uint64_t a, b;
  // The two halves are read in native byte order, so the hash value differs between platforms of
  // different byte order.
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return size_t(a * 0x9e3779b97f4a7c15ULL ^ b);
}

}  // namespace vesk
