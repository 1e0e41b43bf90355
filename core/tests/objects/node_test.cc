/*
 * Tests the node codec. minimal_node and full_node build the fixtures. The tests pin the exact
 * bytes of a minimal node and the stored key order of a full one. They also check that decode
 * followed by encode gives the same bytes and Cid, that unknown keys survive in extra, and that
 * explicit nulls read as absent. Table-driven cases check each decode and encode failure and its
 * error text.
 */
#include "vesk/objects/node.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"
#include "vesk/objects/edge.h"

namespace vesk {
namespace {

using testing::Entries;
using testing::hex;
using testing::raw_map;
using testing::sid;

// Sets only the id and ntype; every optional field, props and extra keep their defaults.
Node minimal_node() {
  Node n;
  // Byte i of the id holds i, giving a distinct id rather than a uniform fill.
  for (uint8_t i = 0; i < 16; ++i) n.id.bytes[i] = i;
  n.ntype = "Memory";
  return n;
}

Node full_node() {
  Node n = minimal_node();
  n.summary = "met Ada";
  n.props = {{"age", Value::integer(36)}, {"name", Value::text("Ada")}};
  // The explicit length of 2 keeps the embedded zero byte; built from a plain literal, the string
  // would stop at the NUL.
  n.content = std::string("\x00\xff", 2);
  n.sparse_embed = SparseEmbedding{{3, 17}, {0.5f, -2.25f}, "bm25"};
  n.context_sentence = "Ada is a colleague.";
  return n;
}

// The expected bytes fix the field names, the key order and how an empty props map is written, so
// any change to those changes every node Cid.
TEST(NodeCodec, MinimalNodeIsFourEntriesByteExact) {
  auto enc = encode_node(minimal_node());
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(hex(enc->bytes),
            "a4"
            "626964" "50000102030405060708090a0b0c0d0e0f"
            "655f6b696e64" "646e6f6465"
            "656e74797065" "664d656d6f7279"
            "6570726f7073" "a0");
  // The Cid is derived from exactly the encoded bytes, so equal bytes always mean an equal Cid.
  EXPECT_EQ(enc->cid, Cid::of_block(enc->bytes.view()));
}

TEST(NodeCodec, FullNodeStoredOrderAndRoundTrip) {
  auto enc = encode_node(full_node());
  ASSERT_TRUE(enc.has_value());
  // The listed order puts shorter keys first and sorts equal-length keys bytewise, so "_kind"
  // precedes "ntype" and "content" precedes "summary".
  EXPECT_EQ(testing::stored_keys(enc->bytes),
            (std::vector<std::string>{"id", "_kind", "ntype", "props", "content", "summary",
                                      "sparse_embed", "context_sentence"}));
  auto dec = decode_node(enc->bytes.view());
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(*dec, full_node());
  // Re-encoding the decoded node must give identical bytes, which shows decode drops nothing that
  // encode wrote.
  auto again = encode_node(*dec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, enc->bytes);
  EXPECT_EQ(again->cid, enc->cid);
}

TEST(NodeCodec, UnknownKeyKeptInExtraAndWrittenBack) {
  Node with_note = minimal_node();
  // "note" is not a node field, so it can only travel in extra.
  with_note.extra["note"] = Value::text("from a newer writer");
  auto stored = encode_node(with_note);
  ASSERT_TRUE(stored.has_value());

  auto dec = decode_node(stored->bytes.view());
  ASSERT_TRUE(dec.has_value());
  ASSERT_EQ(dec->extra.size(), 1u);
  EXPECT_EQ(dec->extra.at("note"), Value::text("from a newer writer"));
  auto again = encode_node(*dec);
  ASSERT_TRUE(again.has_value());
  // Identical bytes show the extra entry is written back in its sorted place among the node's own
  // keys.
  EXPECT_EQ(again->bytes, stored->bytes);
  EXPECT_EQ(again->cid, stored->cid);
}

TEST(NodeCodec, NullOptionalFieldsReadAsAbsent) {
  // A minimal node encodes to four entries, so encode_node leaves unset optionals out; raw_map is
  // needed to write explicit nulls.
  Entries e = {{"id", testing::bytes_value(sid(1))},
               {"_kind", Value::text("node")},
               {"ntype", Value::text("Memory")},
               {"props", Value::map({})},
               {"summary", Value::null()},
               {"content", Value::null()},
               {"sparse_embed", Value::null()},
               {"context_sentence", Value::null()}};
  auto dec = decode_node(as_bytes(raw_map(e)));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_FALSE(dec->summary);
  EXPECT_FALSE(dec->content);
  EXPECT_FALSE(dec->sparse_embed);
  EXPECT_FALSE(dec->context_sentence);
  // Nulls under known field names are taken as those fields being absent, not as unknown keys.
  EXPECT_TRUE(dec->extra.empty());
}

TEST(NodeCodec, DecodeFailures) {
  // Encoded only to obtain a well-formed block of another kind for the wrong-kind case.
  Edge edge{sid(1), "knows", sid(2), sid(3), {}, {}};
  std::string edge_bytes(encode_edge(edge)->bytes.str());
  std::string valid(encode_node(minimal_node())->bytes.str());
  Value id = testing::bytes_value(sid(1));
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // Each case must fail with kDecode and exactly this text; duplicate keys are refused both for
  // node fields and for keys that would go to extra.
  const Case cases[] = {
      {"no props",
       raw_map({{"id", id}, {"_kind", Value::text("node")}, {"ntype", Value::text("M")}}),
       "codec: decode: missing field `props`"},
      {"no kind",
       raw_map({{"id", id}, {"ntype", Value::text("M")}, {"props", Value::map({})}}),
       "codec: decode: missing field `_kind`"},
      {"ntype twice",
       raw_map({{"id", id},
                {"_kind", Value::text("node")},
                {"ntype", Value::text("M")},
                {"ntype", Value::text("N")},
                {"props", Value::map({})}}),
       "codec: decode: duplicate field `ntype`"},
      {"unknown key twice",
       raw_map({{"id", id},
                {"_kind", Value::text("node")},
                {"ntype", Value::text("M")},
                {"props", Value::map({})},
                {"note", Value::integer(1)},
                {"note", Value::integer(2)}}),
       "codec: decode: duplicate field `note`"},
      {"edge block", edge_bytes, "codec: decode: expected _kind='node', got 'edge'"},
      {"15-byte id",
       raw_map({{"id", Value::bytes(std::string(15, 'x'))},
                {"_kind", Value::text("node")},
                {"ntype", Value::text("M")},
                {"props", Value::map({})}}),
       "codec: decode: stable id: expected 16 bytes, got 15"},
      // The kind is checked before the id's length.
      {"15-byte id and wrong kind",
       raw_map({{"id", Value::bytes(std::string(15, 'x'))},
                {"_kind", Value::text("view")},
                {"ntype", Value::text("M")},
                {"props", Value::map({})}}),
       "codec: decode: expected _kind='node', got 'view'"},
      {"trailing byte", valid + '\x00', "codec: decode: trailing bytes after the item"},
  };
  // A trailing-byte case passes only if decode insists that the item uses up the whole input.
  for (const Case& c : cases) {
    auto dec = decode_node(as_bytes(c.bytes));
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_TRUE(dec.error().is(CodecCode::kDecode)) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

// Properties stored in two different orders must decode to equal nodes and re-encode to the same
// Cid.
TEST(NodeCodec, PropertyOrderOfStoredMapDoesNotChangeCid) {
  auto stored = [](const std::string& props) {
    return raw_map({{"id", testing::bytes_value(sid(1))},
                    {"_kind", Value::text("node")},
                    {"ntype", Value::text("Person")},
                    {"props", testing::Raw{props}}});
  };
  // The same properties written in two different orders.
  std::string ab = stored(raw_map({{"a", Value::integer(1)}, {"b", Value::text("x")}}));
  std::string ba = stored(raw_map({{"b", Value::text("x")}, {"a", Value::integer(1)}}));
  // Guards the test itself: the two inputs really differ as bytes.
  ASSERT_NE(ab, ba);

  auto n1 = decode_node(as_bytes(ab));
  auto n2 = decode_node(as_bytes(ba));
  ASSERT_TRUE(n1.has_value() && n2.has_value());
  // Re-encoding imposes one property order, so the stored order cannot leak into identity.
  EXPECT_EQ(encode_node(*n1)->cid, encode_node(*n2)->cid);
}

// Integer 1 and float 1.0 stay distinct in equality, in their encoding, in their digest and in the
// Cid of a node that holds them.
TEST(NodeCodec, IntegerOneAndFloatOneDiffer) {
  Value one = Value::integer(1);
  Value one_f = Value::floating(1.0);
  EXPECT_FALSE(one == one_f);
  EXPECT_NE(*encode_value(one), *encode_value(one_f));
  EXPECT_NE(*value_digest(one), *value_digest(one_f));
  Node a = minimal_node();
  Node b = minimal_node();
  a.props["n"] = one;
  b.props["n"] = one_f;
  EXPECT_NE(encode_node(a)->cid, encode_node(b)->cid);
}

TEST(NodeCodec, EncodeFailures) {
  Node nan = minimal_node();
  // A NaN property makes encoding fail; no block is produced for it.
  nan.props["x"] = Value::floating(std::numeric_limits<double>::quiet_NaN());
  auto e1 = encode_node(nan);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().text(),
            "codec: encode: Float must be a finite number, not Infinity or NaN");

  // An extra entry cannot stand in for one of the node's own fields.
  Node clash = minimal_node();
  // The clash fails the whole encode rather than letting either value win.
  clash.extra["ntype"] = Value::text("Other");
  auto e2 = encode_node(clash);
  ASSERT_FALSE(e2.has_value());
  EXPECT_TRUE(e2.error().is(CodecCode::kEncode));
}

}  // namespace
}  // namespace vesk
