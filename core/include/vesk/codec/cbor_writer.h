// Canonical DAG-CBOR writing. `CborWriter` appends items to a byte string or streams
// them into a BLAKE3 hasher; `CborMap` collects the entries of one map in any order
// and writes them sorted by their encoded keys, as the canonical form requires.
//
// Errors are sticky: a non-finite float or an out-of-range integer records the first
// encode error, later writes still append (the output is then meaningless) and
// `status()` reports it. Callers check `status()` once, after the last write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/hash.h"
#include "vesk/codec/value.h"

namespace vesk {

inline constexpr const char* kNonFiniteFloatMessage =
    "Float must be a finite number, not Infinity or NaN";
inline constexpr const char* kIntegerRangeMessage =
    "Integer must be within [-u64::MAX-1, u64::MAX] range";

class CborWriter {
 public:
  explicit CborWriter(std::string& out) : out_(&out) {}
  explicit CborWriter(Blake3& hasher) : hasher_(&hasher) {}

  void head(uint8_t major, uint64_t arg);
  void uint(uint64_t v) { head(0, v); }
  void integer(Int128 v);
  void float64(double v);
  void boolean(bool b) { put(b ? 0xf5 : 0xf4); }
  void null() { put(0xf6); }
  void text(std::string_view s);
  void bytes(ByteView b);
  void bytes(std::string_view b) { bytes(as_bytes(b)); }
  void link(const Cid& cid);
  void array(uint64_t n) { head(4, n); }
  // Any value, with maps in canonical order.
  void value(const Value& v);
  // Bytes that are already one canonical item.
  void raw(ByteView b) { append(b.data(), b.size()); }

  void set_error(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }
  Status status() const;

 private:
  friend class CborMap;
  void put(uint8_t b) { append(&b, 1); }
  void append(const uint8_t* p, size_t n);

  std::string* out_ = nullptr;
  Blake3* hasher_ = nullptr;
  std::optional<std::string> error_;
};

class CborMap {
 public:
  CborMap() : writer_(buffer_) {}
  CborMap(const CborMap&) = delete;
  CborMap& operator=(const CborMap&) = delete;

  // Starts the entry `key` and returns the writer for its value; exactly one item must
  // be written before the next call. REQUIRES: keys are distinct.
  CborWriter& key(std::string_view key);
  size_t size() const { return starts_.size(); }
  // Writes the map head and the entries sorted by encoded key; carries over any error.
  void write_to(CborWriter& out);

 private:
  std::string buffer_;
  CborWriter writer_;
  std::vector<size_t> starts_;
};

// The canonical encoding of one value, or its encode error.
Result<std::string> encode_value(const Value& v);
// BLAKE3-256 of a value's canonical encoding, streamed; fails as encode_value.
Result<Digest32> value_digest(const Value& v);

// An encoded object: its canonical bytes and the Cid computed from exactly them.
struct Encoded {
  Bytes bytes;
  Cid cid;
};
// Wraps finished bytes into an Encoded after checking the writer's status.
Result<Encoded> finish_encoding(const CborWriter& w, std::string bytes);

}  // namespace vesk
