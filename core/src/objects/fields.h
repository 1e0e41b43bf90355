// Pieces shared by the object codecs: readers for the field types the layouts use
// (stable ids, property maps, link lists, 32-bit integers), the errors they report, and
// the writer for `extra` entries. Every reader consumes exactly one item or fails with
// a codec decode error; none of them allocates more than the input can justify.
//
// `depth` always counts the arrays and maps around the item being read, as in
// CborReader::read_value, so nesting stays bounded by kMaxNesting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"

namespace vesk {

// A stored stable id: exactly 16 bytes, else "stable id: expected 16 bytes, got N".
[[nodiscard]] Result<StableId> stable_id_field(std::string_view bytes);

// The kind check of top-level objects: "expected _kind='<expected>', got '<actual>'".
[[nodiscard]] Status check_kind(std::string_view actual, std::string_view expected);

// "unknown variant `<got>`, expected `a` or `b`" (two names) or
// "unknown variant `<got>`, expected one of `a`, `b`, ..." (more).
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

// An unsigned integer that fits 32 bits, else "invalid value: integer `N`, expected u32".
[[nodiscard]] Result<uint32_t> read_u32(CborReader& r);

// An array whose elements are read by `read_item(reader, depth + 1)`.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_list(CborReader& r, int depth, F&& read_item) {
  if (depth + 1 > kMaxNesting) return fail(Error::decode("nesting exceeds 256 levels"));
  VESK_TRY(n, r.read_array_len());
  std::vector<T> out;
  out.reserve(reserve_for(n));
  for (uint64_t i = 0; i < n; ++i) {
    VESK_TRY(item, read_item(r, depth + 1));
    out.push_back(std::move(item));
  }
  return out;
}

// A map with text keys read as an open key/value map (not a record): values are read by
// `read_item(reader, depth + 1)`; a repeated key fails with "Duplicate map key".
template <class M, class F>
[[nodiscard]] Result<M> read_text_map(CborReader& r, int depth, F&& read_item) {
  if (depth + 1 > kMaxNesting) return fail(Error::decode("nesting exceeds 256 levels"));
  VESK_TRY(n, r.read_map_len());
  M out;
  for (uint64_t i = 0; i < n; ++i) {
    VESK_TRY(key, r.read_text());
    VESK_TRY(item, read_item(r, depth + 1));
    if (!out.emplace(std::move(key), std::move(item)).second)
      return fail(Error::decode("Duplicate map key"));
  }
  return out;
}

// Field readers for the record callbacks of the decoders, one idiom for every layout:
// each reads one item into `dst` (replacing what it held) or fails as the CborReader
// call it names. `dst` is the field itself or a std::optional recording that the key was
// present. The nullable ones read a null as absent, leaving `dst` empty.
template <class Dst, class T>
[[nodiscard]] Status assign_read(Dst& dst, Result<T>&& read) {
  if (!read) return fail(std::move(read).error());
  dst = std::move(*read);
  return {};
}
template <class Dst>
[[nodiscard]] Status read_text_into(CborReader& r, Dst& dst) {
  return assign_read(dst, r.read_text());
}
template <class Dst>
[[nodiscard]] Status read_bytes_into(CborReader& r, Dst& dst) {
  return assign_read(dst, r.read_bytes());
}
template <class Dst>
[[nodiscard]] Status read_link_into(CborReader& r, Dst& dst) {
  return assign_read(dst, r.read_link());
}
[[nodiscard]] Status read_uint_into(CborReader& r, uint64_t& dst);
// A nullable field whose value `read(r)` reads.
template <class T, class F>
[[nodiscard]] Status read_nullable_into(CborReader& r, std::optional<T>& dst, F&& read) {
  if (r.skip_null()) return {};
  return assign_read(dst, read(r));
}
[[nodiscard]] Status read_nullable_text_into(CborReader& r, std::optional<std::string>& dst);
[[nodiscard]] Status read_nullable_bytes_into(CborReader& r, std::optional<std::string>& dst);
[[nodiscard]] Status read_nullable_link_into(CborReader& r, std::optional<Cid>& dst);

// A list of links.
[[nodiscard]] Result<std::vector<Cid>> read_links(CborReader& r, int depth);
// A property map (text keys, any values).
[[nodiscard]] Result<Value::Map> read_props(CborReader& r, int depth);

// Reads one item of any kind and drops it.
[[nodiscard]] Status skip_value(CborReader& r, int depth);

// Skips the value of a key the layout ignores; the same key twice still fails with
// "duplicate field `key`", since a map never repeats a key. `seen` collects the keys.
[[nodiscard]] Status skip_ignored_field(CborReader& r, std::string key,
                                        std::set<std::string>& seen, int depth);

void write_links(CborWriter& w, const std::vector<Cid>& links);
void write_props(CborWriter& w, const Value::Map& props);

// Adds every `extra` entry to `m` under its own key. An entry whose key is one of the
// layout's own keys (`known`, which includes "_kind" for top-level objects) cannot be
// written without repeating a key: it is left out and an encode error is recorded on
// `out`, so the whole encoding fails.
void write_extra(CborMap& m, CborWriter& out, const Value::Map& extra,
                 std::initializer_list<std::string_view> known);

}  // namespace vesk
