/*
 * Tests the RefTarget codec, which writes into a caller's CborWriter and reads from a CborReader
 * rather than making a block of its own. encoded and decode_whole wrap those calls for a single
 * value. The tests check the keys each variant stores and that both variants round-trip. target()
 * yields a Cid only for a normal ref. Table cases cover the decode rules.
 */
#include "vesk/objects/ref_target.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::cid;
using testing::raw_map;

// The writer's status is not checked here; the tests rely on comparing the output instead.
std::string encoded(const RefTarget& t) {
  std::string out;
  CborWriter w(out);
  encode_ref_target(w, t);
  return out;
}

// Decodes at depth 0, then requires the reader to be at the end, so leftover bytes after the
// target are an error.
Result<RefTarget> decode_whole(const std::string& bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(t, decode_ref_target(r, 0));
  VESK_CHECK(r.expect_end());
  return t;
}

TEST(RefTargetCodec, VariantsStoredOrderAndRoundTrip) {
  RefTarget normal = RefTarget::normal(cid(1));
  RefTarget conflicted = RefTarget::conflicted({cid(2), cid(3)}, {cid(1)});
  EXPECT_EQ(testing::stored_keys(as_bytes(encoded(normal))),
            (std::vector<std::string>{"kind", "target"}));
  EXPECT_EQ(testing::stored_keys(as_bytes(encoded(conflicted))),
            (std::vector<std::string>{"adds", "kind", "removes"}));
  EXPECT_EQ(decode_whole(encoded(normal)), normal);
  EXPECT_EQ(decode_whole(encoded(conflicted)), conflicted);
  // target() points at the Cid for a normal ref and is nullptr for a conflicted one, which has
  // adds and removes instead.
  ASSERT_NE(normal.target(), nullptr);
  EXPECT_EQ(*normal.target(), cid(1));
  EXPECT_EQ(conflicted.target(), nullptr);
}

TEST(RefTargetCodec, DecodeRules) {
  Value link = Value::link(cid(1));
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;  // nullptr: decodes
  };
  // A null text marks a case that must decode; only the variant chosen by kind is read strictly.
  const Case cases[] = {
      {"normal without target", raw_map({{"kind", Value::text("normal")}}),
       "codec: decode: missing field `target`"},
      {"conflicted without removes",
       raw_map({{"adds", Value::list({})}, {"kind", Value::text("conflicted")}}),
       "codec: decode: missing field `removes`"},
      {"no kind", raw_map({{"target", link}}), "codec: decode: missing field `kind`"},
      {"unknown kind", raw_map({{"kind", Value::text("tracking")}, {"target", link}}),
       "codec: decode: unknown variant `tracking`, expected `normal` or `conflicted`"},
      {"target twice",
       raw_map({{"kind", Value::text("normal")}, {"target", link}, {"target", link}}),
       "codec: decode: duplicate field `target`"},
      // Keys of the other variant, or unknown keys, are ignored whatever they hold.
      {"normal with other keys",
       raw_map({{"adds", Value::text("not links")}, {"kind", Value::text("normal")},
                {"target", link}, {"since", Value::integer(3)}}),
       nullptr},
      {"target not a link", raw_map({{"kind", Value::text("normal")}, {"target", Value::text("x")}}),
       "codec: decode: invalid type: string, expected a link"},
  };
  // Failing cases must match the error text exactly, including the invalid-type message for a
  // target that is not a link.
  for (const Case& c : cases) {
    auto dec = decode_whole(c.bytes);
    if (!c.text) {
      EXPECT_TRUE(dec.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk
