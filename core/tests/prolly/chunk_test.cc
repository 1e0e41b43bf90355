/*
 * Checks how prolly tree chunks are encoded and decoded: the exact bytes of an empty leaf and an
 * internal chunk, round trips that give back the same bytes, unknown fields kept in `extra`, and
 * the exact error text for each malformed map. Malformed chunks are written by hand with raw_map,
 * which emits fields in any order and allows repeats, and are then fed to decode_chunk. The last
 * tests check that every truncation or trailing byte fails, and that encode_chunk refuses the
 * layouts decode_chunk rejects.
 */
#include "prolly/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prolly_test_util.h"
#include "vesk/codec/cbor_writer.h"

namespace vesk::prolly {
namespace {

using testing::key_of;
using testing::to_hex;
using testing::value_of;

// One field for raw_map: a text key and any Value, so a case can give a wrong type, a null or an
// unknown name.
struct Field {
  std::string key;
  Value value;
};

// A map written field by field in the given order, repeats allowed, so that malformed
// chunks can be spelled out.
std::string raw_map(const std::vector<Field>& fields) {
  std::string out;
  CborWriter w(out);
  // Major type 5 is a CBOR map. Its count is fields.size() with repeats included, so a map with a
  // duplicated key still has a consistent header and the decoder itself must catch the repeat.
  w.head(5, fields.size());
  // Fields go out in vector order, not canonical order, so the tests also show that decoding
  // accepts any order.
  for (const Field& f : fields) {
    w.text(f.key);
    w.value(f.value);
  }
  return out;
}

// Sixteen bytes is the only key length the decoder accepts; lengths such as 3, 15 or 17 produce
// the 'invalid length' errors below.
Value key_bytes(size_t n, uint8_t fill = 7) { return Value::bytes(std::string(n, char(fill))); }
Value link(uint64_t n) { return Value::link(value_of(n)); }
Value list(Value::List items) { return Value::list(std::move(items)); }
// An entry is a two-item list of key and link; a one-item list gives 'expected a [key, link]
// pair'.
Value entry(Value key, Value cid) { return list({std::move(key), std::move(cid)}); }

// These fields are shared by the cases; leaf true or false chooses which list fields the layout
// rules require.
const Field kTree{"_kind", Value::text("tree")};
const Field kLeafTrue{"leaf", Value::boolean(true)};
const Field kLeafFalse{"leaf", Value::boolean(false)};

TEST(ProllyChunk, EmptyLeafEncodesToTheThreeEntryMap) {
  auto enc = encode_chunk(ProllyChunk::make_leaf({}));
  ASSERT_TRUE(enc.has_value());
  // {"leaf": true, "_kind": "tree", "entries": []}
  EXPECT_EQ(to_hex(enc->bytes.view()),
            "a3"
            "646c656166" "f5"
            "655f6b696e64" "6474726565"
            "67656e7472696573" "80");
  // The chunk's cid is computed over exactly the encoded bytes.
  EXPECT_EQ(enc->cid, Cid::of_block(enc->bytes.view()));
}

TEST(ProllyChunk, InternalChunkLayout) {
  auto enc = encode_chunk(ProllyChunk::make_internal({key_of(0, 1)}, {value_of(1), value_of(2)}));
  ASSERT_TRUE(enc.has_value());
  // Each expected child is a fixed link prefix followed by the hex of the Cid's binary form, so
  // the expected bytes follow whatever value_of produces.
  std::string link1 = "d82a582500" + to_hex(as_bytes(value_of(1).to_binary()));
  std::string link2 = "d82a582500" + to_hex(as_bytes(value_of(2).to_binary()));
  // {"leaf": false, "_kind": "tree", "children": [...], "boundaries": [...]}
  EXPECT_EQ(to_hex(enc->bytes.view()),
            "a4" "646c656166" "f4" "655f6b696e64" "6474726565"
            "686368696c6472656e" "82" + link1 + link2 +
            "6a626f756e646172696573" "81" "50" "00000000000000000000000000000001");
}

// Each chunk must decode to an equal value and re-encode to the same bytes. The one-child internal
// chunk is the smallest valid one, since zero boundaries equals one child minus one.
TEST(ProllyChunk, RoundTripsBothKinds) {
  std::vector<ProllyChunk> chunks = {
      ProllyChunk::make_leaf({{key_of(1), value_of(1)}, {key_of(2), value_of(2)}}),
      ProllyChunk::make_internal({}, {value_of(9)}),  // one child, no boundaries
      ProllyChunk::make_internal({key_of(3), key_of(8)}, {value_of(1), value_of(2), value_of(3)}),
  };
  for (const ProllyChunk& c : chunks) {
    auto enc = encode_chunk(c);
    ASSERT_TRUE(enc.has_value());
    auto dec = decode_chunk(enc->bytes.view());
    ASSERT_TRUE(dec.has_value()) << dec.error().text();
    EXPECT_EQ(*dec, c);
    auto again = encode_chunk(*dec);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes, enc->bytes);
  }
}

// raw_map writes these fields already in canonical order, so the bytes match exactly only if the
// decoded extra field is written back at the same spot.
TEST(ProllyChunk, ExtraFieldSurvivesDecodeAndReencode) {
  // Canonical order puts "note" between "leaf" and "_kind".
  std::string bytes = raw_map({kLeafTrue,
                               {"note", Value::text("kept")},
                               kTree,
                               {"entries", list({entry(key_bytes(16), link(1))})}});
  auto dec = decode_chunk(as_bytes(bytes));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  ASSERT_EQ(dec->extra.size(), 1u);
  EXPECT_EQ(dec->extra.at("note"), Value::text("kept"));
  auto enc = encode_chunk(*dec);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->bytes.str(), bytes);
}

// A null 'entries' on an internal chunk is read as absent, so it does not trigger 'must not carry
// entries'. These fields also start with _kind, out of canonical order, and still decode.
TEST(ProllyChunk, NullListsCountAsAbsent) {
  auto dec = decode_chunk(as_bytes(raw_map({kTree, kLeafFalse,
                                            {"boundaries", list({})},
                                            {"children", list({link(1)})},
                                            {"entries", Value::null()}})));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_FALSE(dec->leaf);
  EXPECT_EQ(dec->children.size(), 1u);
}

// Each case gives a field list and its exact message. Together they fix the order of checks:
// per-field errors and duplicates first, then the _kind value, then missing required lists, then
// forbidden lists, then the boundary count. For example, 'leaf: missing entries before extra
// lists' has two faults and must report the missing entries.
TEST(ProllyChunk, DecodeFailures) {
  const Value one_entry = list({entry(key_bytes(16), link(1))});
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string message;
  };
  // A duplicated key fails even when both values are null, and a repeated unknown key such as `x`
  // fails like a known one. The two count cases trace the rule: zero children gives 0 against 0-1,
  // and one boundary with one child gives 1 against 1-1.
  const std::vector<Case> cases = {
      {"missing kind", {kLeafTrue, {"entries", list({})}}, "missing field `_kind`"},
      {"missing leaf", {kTree, {"entries", list({})}}, "missing field `leaf`"},
      {"duplicate leaf", {kTree, kLeafTrue, kLeafTrue, {"entries", list({})}},
       "duplicate field `leaf`"},
      {"duplicate entries", {kTree, kLeafTrue, {"entries", list({})}, {"entries", list({})}},
       "duplicate field `entries`"},
      {"duplicate null children",
       {kTree, kLeafFalse, {"children", Value::null()}, {"children", Value::null()}},
       "duplicate field `children`"},
      {"short entry key", {kTree, kLeafTrue, {"entries", list({entry(key_bytes(15), link(1))})}},
       "invalid length 15, expected 16"},
      {"long boundary",
       {kTree, kLeafFalse, {"boundaries", list({key_bytes(17)})},
        {"children", list({link(1), link(2)})}},
       "invalid length 17, expected 16"},
      {"entry not a pair", {kTree, kLeafTrue, {"entries", list({list({key_bytes(16)})})}},
       "invalid length 1, expected a [key, link] pair"},
      {"child not a link", {kTree, kLeafFalse, {"boundaries", list({})},
                            {"children", list({Value::text("x")})}},
       "invalid type: string, expected a link"},
      // Field errors come before the kind check, the kind check before the layout rules.
      {"bad key in a node", {{"_kind", Value::text("node")}, kLeafTrue,
                             {"entries", list({entry(key_bytes(3), link(1))})}},
       "invalid length 3, expected 16"},
      {"wrong kind", {{"_kind", Value::text("node")}, kLeafTrue, {"entries", list({})}},
       "expected _kind='tree', got 'node'"},
      {"wrong kind before layout", {{"_kind", Value::text("node")}, kLeafTrue},
       "expected _kind='tree', got 'node'"},
      {"leaf without entries", {kTree, kLeafTrue}, "leaf chunk missing 'entries'"},
      {"leaf with null entries", {kTree, kLeafTrue, {"entries", Value::null()}},
       "leaf chunk missing 'entries'"},
      {"leaf with children", {kTree, kLeafTrue, {"entries", one_entry}, {"children", list({})}},
       "leaf chunk must not carry 'boundaries' or 'children'"},
      {"leaf with boundaries",
       {kTree, kLeafTrue, {"entries", list({})}, {"boundaries", list({})}},
       "leaf chunk must not carry 'boundaries' or 'children'"},
      {"leaf: missing entries before extra lists",
       {kTree, kLeafTrue, {"children", list({})}}, "leaf chunk missing 'entries'"},
      {"internal without boundaries", {kTree, kLeafFalse, {"children", list({link(1)})}},
       "internal chunk missing 'boundaries'"},
      {"internal with null boundaries",
       {kTree, kLeafFalse, {"boundaries", Value::null()}, {"children", list({link(1)})}},
       "internal chunk missing 'boundaries'"},
      {"internal: missing children before extra entries",
       {kTree, kLeafFalse, {"boundaries", list({})}, {"entries", list({})}},
       "internal chunk missing 'children'"},
      {"internal with entries",
       {kTree, kLeafFalse, {"boundaries", list({})}, {"children", list({link(1)})},
        {"entries", list({})}},
       "internal chunk must not carry 'entries'"},
      {"internal without children",
       {kTree, kLeafFalse, {"boundaries", list({})}, {"children", list({})}},
       "internal chunk: boundaries.len()=0 must equal children.len()-1 (0-1)"},
      {"internal with as many boundaries as children",
       {kTree, kLeafFalse, {"boundaries", list({key_bytes(16)})},
        {"children", list({link(1)})}},
       "internal chunk: boundaries.len()=1 must equal children.len()-1 (1-1)"},
      {"extra repeated", {kTree, kLeafTrue, {"entries", list({})}, {"x", Value::null()},
                          {"x", Value::null()}},
       "duplicate field `x`"},
  };
  for (const Case& c : cases) {
    auto dec = decode_chunk(as_bytes(raw_map(c.fields)));
    ASSERT_FALSE(dec.has_value()) << c.name;
    // Every decode error text carries the 'codec: decode: ' prefix before the case's message.
    EXPECT_EQ(dec.error().text(), "codec: decode: " + c.message) << c.name;
  }
}

// Prefix lengths run from 0 to size-1, so the empty input and every cut inside a field must fail
// with kDecode rather than yield a partial chunk.
TEST(ProllyChunk, EveryTruncationAndTrailingByteFails) {
  auto enc = encode_chunk(ProllyChunk::make_leaf({{key_of(1), value_of(1)}, {key_of(2), value_of(2)}}));
  ASSERT_TRUE(enc.has_value());
  ByteView full = enc->bytes.view();
  for (size_t n = 0; n < full.size(); ++n) {
    auto dec = decode_chunk(full.first(n));
    ASSERT_FALSE(dec.has_value()) << "prefix " << n;
    EXPECT_TRUE(dec.error().is(CodecCode::kDecode)) << dec.error().text();
  }
  // A single trailing zero byte after a complete chunk must also be rejected.
  std::string longer(enc->bytes.str());
  longer.push_back('\0');
  EXPECT_FALSE(decode_chunk(as_bytes(longer)).has_value());
}

// Chunks built by the constructors and then altered in memory break rules that decoding enforces.
// encode_chunk must reject each one with the text decode_chunk would use, prefixed 'codec: encode:
// '.
TEST(ProllyChunk, EncodeRefusesChunksItsDecoderRejects) {
  ProllyChunk leaf_with_children = ProllyChunk::make_leaf({});
  leaf_with_children.children.push_back(value_of(1));
  ProllyChunk internal_with_entries = ProllyChunk::make_internal({}, {value_of(1)});
  internal_with_entries.entries.push_back({key_of(1), value_of(1)});
  ProllyChunk known_key_in_extra = ProllyChunk::make_leaf({});
  // An extra key that names a known field would be written twice, so it is refused.
  known_key_in_extra.extra["entries"] = Value::null();
  ProllyChunk non_finite_extra = ProllyChunk::make_leaf({});
  // 1.0 / 0.0 yields infinity, which the encoder rejects as a non-finite float.
  non_finite_extra.extra["f"] = Value::floating(1.0 / 0.0);

  struct Case {
    ProllyChunk chunk;
    std::string message;
  };
  // make_internal with no children cannot be valid, since its boundaries would have to number -1.
  const std::vector<Case> cases = {
      {leaf_with_children, "leaf chunk must not carry 'boundaries' or 'children'"},
      {internal_with_entries, "internal chunk must not carry 'entries'"},
      {ProllyChunk::make_internal({}, {}),
       "internal chunk: boundaries.len()=0 must equal children.len()-1 (0-1)"},
      {known_key_in_extra, "extra field `entries` repeats a known field"},
      {non_finite_extra, "Float must be a finite number, not Infinity or NaN"},
  };
  for (const Case& c : cases) {
    auto enc = encode_chunk(c.chunk);
    ASSERT_FALSE(enc.has_value()) << c.message;
    EXPECT_EQ(enc.error().text(), "codec: encode: " + c.message);
  }
}

}  // namespace
}  // namespace vesk::prolly
