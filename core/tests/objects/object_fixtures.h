// Small fixtures for the object tests: hex conversion, fixed ids and Cids, and a raw
// map builder that writes entries in the order given (so tests can craft stored maps
// that are non-canonical, repeat a key or lack a field).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"

namespace vesk::testing {

inline std::string hex(ByteView b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
inline std::string hex(const Bytes& b) { return hex(b.view()); }

// A stable id whose 16 bytes all equal `fill`.
inline StableId sid(uint8_t fill) {
  StableId id;
  id.bytes.fill(fill);
  return id;
}

// A DAG-CBOR SHA2-256 Cid whose 32 digest bytes all equal `fill`.
inline Cid cid(uint8_t fill) {
  std::string digest(32, char(fill));
  return Cid::make(kCodecDagCbor, kHashSha256, as_bytes(digest));
}

inline Value bytes_value(const StableId& id) { return Value::bytes(std::string(id.str())); }

// Bytes that are already one encoded item, to nest hand-made items in a raw map.
struct Raw {
  std::string bytes;
};
using Item = std::variant<Value, Raw>;
using Entries = std::vector<std::pair<std::string, Item>>;

// A map with exactly these entries, in this order.
inline std::string raw_map(const Entries& entries) {
  std::string out;
  CborWriter w(out);
  w.head(5, entries.size());
  for (const auto& [k, v] : entries) {
    w.text(k);
    if (const Value* value = std::get_if<Value>(&v)) {
      w.value(*value);
    } else {
      w.raw(as_bytes(std::get<Raw>(v).bytes));
    }
  }
  return out;
}

// The entries of an encoded map, in stored order (empty if `bytes` is not a map).
inline Entries entries_of(ByteView bytes) {
  CborReader r(bytes);
  Entries out;
  auto n = r.read_map_len();
  for (uint64_t i = 0; n && i < *n; ++i) {
    auto key = r.read_text();
    auto value = key ? r.read_value(1) : Result<Value>(Value());
    if (!key || !value) return {};
    out.emplace_back(*key, *value);
  }
  return out;
}
inline Entries entries_of(const Bytes& bytes) { return entries_of(bytes.view()); }

// `entries` without the entry `key`.
inline Entries without(Entries entries, std::string_view key) {
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  return entries;
}

// `entries` with the value of `key` replaced (or the entry added at the end).
inline Entries with(Entries entries, std::string_view key, Item value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return entries;
    }
  }
  entries.emplace_back(std::string(key), std::move(value));
  return entries;
}

// The keys of an encoded map, in stored order (empty if `bytes` is not a map).
inline std::vector<std::string> stored_keys(ByteView bytes) {
  CborReader r(bytes);
  std::vector<std::string> keys;
  auto n = r.read_map_len();
  for (uint64_t i = 0; n && i < *n; ++i) {
    auto key = r.read_text();
    if (!key || !r.read_value(1)) return {};
    keys.push_back(*key);
  }
  return keys;
}
inline std::vector<std::string> stored_keys(const Bytes& bytes) { return stored_keys(bytes.view()); }

}  // namespace vesk::testing
