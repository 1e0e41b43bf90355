/*
 * Checks the edge codec: an edge with an extra key writes its keys in length-then-bytewise order
 * and round-trips to identical bytes. A node block, a map lacking dst, or a three-byte src is
 * rejected with its exact error text.
 */
#include "vesk/objects/edge.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"
#include "vesk/objects/node.h"

namespace vesk {
namespace {

using testing::raw_map;
using testing::sid;

Edge sample_edge() {
  return Edge{sid(1), "knows", sid(2), sid(3), {{"since", Value::integer(2020)}}, {}};
}

TEST(EdgeCodec, StoredOrderAndRoundTrip) {
  Edge e = sample_edge();
  e.extra["weight"] = Value::floating(0.5);
  auto enc = encode_edge(e);
  ASSERT_TRUE(enc.has_value());
  // The extra weight key is the longest, so it sorts last among the fields rather than in a
  // separate section.
  EXPECT_EQ(testing::stored_keys(enc->bytes),
            (std::vector<std::string>{"id", "dst", "src", "_kind", "etype", "props", "weight"}));
  auto dec = decode_edge(enc->bytes.view());
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, e);
  EXPECT_EQ(encode_edge(*dec)->bytes, enc->bytes);
}

TEST(EdgeCodec, DecodeFailures) {
  Node n;
  n.id = sid(1);
  n.ntype = "Memory";
  std::string node_bytes(encode_node(n)->bytes.str());
  Value id = testing::bytes_value(sid(1));
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // Each map is otherwise complete, so the error comes from the one missing or short field alone.
  const Case cases[] = {
      {"node block", node_bytes, "codec: decode: expected _kind='edge', got 'node'"},
      {"no dst",
       raw_map({{"id", id}, {"src", id}, {"_kind", Value::text("edge")},
                {"etype", Value::text("knows")}, {"props", Value::map({})}}),
       "codec: decode: missing field `dst`"},
      {"short src",
       raw_map({{"id", id}, {"dst", id}, {"src", Value::bytes("abc")},
                {"_kind", Value::text("edge")}, {"etype", Value::text("knows")},
                {"props", Value::map({})}}),
       "codec: decode: stable id: expected 16 bytes, got 3"},
  };
  for (const Case& c : cases) {
    auto dec = decode_edge(as_bytes(c.bytes));
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk
