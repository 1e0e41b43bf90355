// Shared checks of the fuzz targets. Each target feeds one input to a decoder and, when
// the input decodes, checks properties that must hold for every accepted input; a
// broken property aborts with a message, so the fuzzer keeps the input as a crash.
//
// The properties:
// - a refused input gets a codec error, never anything else;
// - the generic reader accepts every input a typed decoder accepts (typed decoders are
//   never laxer than strict DAG-CBOR), and a typed decoder's `extra` holds exactly the
//   top-level keys its layout does not know, with their values;
// - what an encoder writes is canonical: decoding it generically and encoding that value
//   gives the same bytes;
// - decoding, encoding, decoding again and encoding again reaches a fixed point after
//   one step (equal objects, identical bytes);
// - for layouts that keep every field they read, the typed encoding equals the canonical
//   encoding of the generic reading once the rules of the layout are applied to it
//   (nulls of optional fields dropped, unknown keys of nested records dropped, ...), so
//   no field is lost, altered or stored under another key.
//
// Header-only; used by one target per executable, single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "util/hex.h"

namespace vesk::fuzz {

[[noreturn]] inline void die(const char* file, int line, const char* what,
                             const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s%s%s\n", file, line, what,
               detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// Aborts unless `cond` holds; the optional second argument is a std::string detail.
#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond))                                                                \
      ::vesk::fuzz::die(__FILE__, __LINE__, #cond, std::string(__VA_ARGS__));   \
  } while (0)

// The message of an error result, for FUZZ_CHECK details.
template <class R>
std::string error_text(const R& r) {
  if (r.has_value()) return {};
  if constexpr (requires { r.error().text(); }) {
    return r.error().text();
  } else {
    return std::string(r.error());
  }
}

using vesk::hex;  // util/hex.h

// A refused input: every decoder reports a codec error ("codec: " + kind + message).
// Returns 0, the value a fuzz target returns.
inline int refused(const Error& e) {
  FUZZ_CHECK(e.text().starts_with("codec: "), "not a codec error: " + e.text());
  return 0;
}

// The whole input as one generic value; aborts when the generic reader refuses input
// that a typed decoder accepted.
inline Value generic_value(ByteView in) {
  CborReader r(in);
  auto v = r.read_value();
  FUZZ_CHECK(v.has_value(), "generic reader refused what a typed decoder accepted: " +
                                error_text(v));
  auto end = r.expect_end();
  FUZZ_CHECK(end.has_value(), "generic reader left bytes a typed decoder consumed");
  return std::move(*v);
}

// `in` was accepted by a typed decoder whose layout knows the top-level keys `known`
// and keeps the others in `extra`: the generic reading must agree on those others.
inline void check_extra(ByteView in, const Value::Map& extra,
                        std::initializer_list<std::string_view> known) {
  Value v = generic_value(in);
  FUZZ_CHECK(v.kind() == Value::Kind::kMap, "a top-level object is not a map");
  size_t unknown = 0;
  for (const auto& [key, value] : v.as_map()) {
    bool is_known = false;
    for (std::string_view k : known) is_known = is_known || k == key;
    if (is_known) continue;
    ++unknown;
    auto it = extra.find(key);
    FUZZ_CHECK(it != extra.end(), "unknown key `" + key + "` missing from extra");
    FUZZ_CHECK(it->second == value, "unknown key `" + key + "` changed in extra");
  }
  FUZZ_CHECK(unknown == extra.size(), "extra holds keys the input does not have");
}

// Encoder output must be the canonical form of its own generic reading.
inline void check_canonical(ByteView encoded) {
  Value v = generic_value(encoded);
  auto again = encode_value(v);
  FUZZ_CHECK(again.has_value(), "a decoded value does not encode: " + error_text(again));
  FUZZ_CHECK(std::string_view(*again) == as_chars(encoded),
             "encoder output is not canonical: " + hex(as_chars(encoded)));
}

// Edits of a generic map that mirror a layout's rules.
inline void drop_nulls(Value::Map& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = m.find(std::string(k));
    if (it != m.end() && it->second.is_null()) m.erase(it);
  }
}
// The record `record` (a map) with only its entries `fields`.
inline Value only_fields(const Value& record, std::initializer_list<std::string_view> fields) {
  Value::Map kept;
  for (std::string_view f : fields) {
    auto v = record.as_map().find(std::string(f));
    if (v != record.as_map().end()) kept.emplace(v->first, v->second);
  }
  return Value::map(std::move(kept));
}
// Keeps only `fields` of the record under `key` (a nested record ignores other keys).
inline void keep_fields(Value::Map& m, std::string_view key,
                        std::initializer_list<std::string_view> fields) {
  auto it = m.find(std::string(key));
  if (it != m.end() && it->second.kind() == Value::Kind::kMap)
    it->second = only_fields(it->second, fields);
}
// Drops the entry `key` when it is an empty map (a layout that leaves empty maps out).
inline void drop_empty_map(Value::Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it != m.end() && it->second.kind() == Value::Kind::kMap && it->second.as_map().empty())
    m.erase(it);
}

// `encoded`, the typed encoding of what `in` decoded to, must be the canonical encoding
// of the generic reading of `in` after `apply_rules` edited its top-level map.
template <class Rules>
void check_same_as_generic(ByteView in, ByteView encoded, Rules&& apply_rules) {
  Value v = generic_value(in);
  FUZZ_CHECK(v.kind() == Value::Kind::kMap, "a top-level object is not a map");
  Value::Map m = v.as_map();
  apply_rules(m);
  auto want = encode_value(Value::map(std::move(m)));
  FUZZ_CHECK(want.has_value(), "generic reading does not encode: " + error_text(want));
  FUZZ_CHECK(*want == as_chars(encoded), "typed encoding differs from the generic reading: " +
                                             hex(*want) + " vs " + hex(as_chars(encoded)));
}

// Round trip of a top-level object that decoded to `decoded`: `decode(ByteView) ->
// Result<T>`, `encode(const T&) -> Result<Encoded>`; `same(a, b)` compares two decoded
// objects (by default with ==). Encoding must succeed, give canonical bytes and their
// Cid, decode back to the same object and encode again to identical bytes.
template <class T, class Decode, class Encode, class Same>
void check_round_trip(const T& decoded, Decode&& decode, Encode&& encode, Same&& same) {
  auto enc = encode(decoded);
  // Nothing a decoder accepts is unencodable: floats are finite, integers in range and
  // `extra` never repeats a known key.
  FUZZ_CHECK(enc.has_value(), "a decoded object does not encode: " + error_text(enc));
  FUZZ_CHECK(enc->cid == Cid::of_block(enc->bytes.view()), "Cid is not the bytes' Cid");
  check_canonical(enc->bytes.view());
  auto again = decode(enc->bytes.view());
  FUZZ_CHECK(again.has_value(), "encoder output does not decode: " + error_text(again));
  FUZZ_CHECK(same(decoded, *again), "decoding the encoding gives another object");
  auto enc2 = encode(*again);
  FUZZ_CHECK(enc2.has_value(), "re-decoded object does not encode: " + error_text(enc2));
  FUZZ_CHECK(enc2->bytes == enc->bytes, "encoding is not stable: " +
                                            hex(as_chars(enc->bytes.view())) + " vs " +
                                            hex(as_chars(enc2->bytes.view())));
}

template <class T, class Decode, class Encode>
void check_round_trip(const T& decoded, Decode&& decode, Encode&& encode) {
  check_round_trip(decoded, decode, encode, [](const T& a, const T& b) { return a == b; });
}

}  // namespace vesk::fuzz
