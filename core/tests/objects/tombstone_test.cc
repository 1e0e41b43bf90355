/*
 * Tests the tombstone codec through a CborWriter and CborReader. The tests pin the exact bytes of
 * one tombstone, check that an unknown key lands in extra and is written back byte for byte, and
 * check the errors for a missing time and a wrong kind.
 */
#include "vesk/objects/tombstone.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::raw_map;
using testing::sid;

// Also asserts the writer's status, so an encode error fails the test while the bytes are still
// returned for comparison.
std::string encoded(const Tombstone& t) {
  std::string out;
  CborWriter w(out);
  encode_tombstone(w, t);
  EXPECT_TRUE(w.status().has_value());
  return out;
}

// Decodes at depth 0 and requires nothing to follow the tombstone.
Result<Tombstone> decode_whole(const std::string& bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(t, decode_tombstone(r, 0));
  VESK_CHECK(r.expect_end());
  return t;
}

TEST(TombstoneCodec, ByteExact) {
  // Node id filled with 0xab, reason "gone", time 1000 and no extra entries; the expected bytes
  // fix this layout.
  Tombstone t{sid(0xab), "gone", 1000, {}};
  EXPECT_EQ(testing::hex(as_bytes(encoded(t))),
            "a4"
            "655f6b696e64" "69746f6d6273746f6e65"
            "66726561736f6e" "64676f6e65"
            "676e6f64655f6964" "50abababababababababababababababab"
            "6d746f6d6273746f6e65645f6174" "1903e8");
}

TEST(TombstoneCodec, ExtraKeyRoundTrips) {
  // The keys are already in canonical order (by, _kind, reason, node_id, tombstoned_at by length),
  // which is why re-encoding can match the input exactly.
  std::string stored = raw_map({{"by", Value::text("agent-1")},
                                {"_kind", Value::text("tombstone")},
                                {"reason", Value::text("user request")},
                                {"node_id", testing::bytes_value(sid(7))},
                                {"tombstoned_at", Value::integer(5)}});
  auto dec = decode_whole(stored);
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(dec->extra.at("by"), Value::text("agent-1"));
  // Equal bytes show the extra "by" entry is written back in its sorted place.
  EXPECT_EQ(encoded(*dec), stored);
}

TEST(TombstoneCodec, DecodeFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // The wrong-kind case has every field present, so the failure comes from the kind check alone.
  const Case cases[] = {
      {"no time",
       raw_map({{"_kind", Value::text("tombstone")}, {"reason", Value::text("r")},
                {"node_id", testing::bytes_value(sid(7))}}),
       "codec: decode: missing field `tombstoned_at`"},
      {"wrong kind",
       raw_map({{"_kind", Value::text("node")}, {"reason", Value::text("r")},
                {"node_id", testing::bytes_value(sid(7))}, {"tombstoned_at", Value::integer(1)}}),
       "codec: decode: expected _kind='tombstone', got 'node'"},
  };
  for (const Case& c : cases) {
    auto dec = decode_whole(c.bytes);
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk
