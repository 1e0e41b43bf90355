/*
 * Tests the operation codec. A fully populated operation must keep a fixed stored key order,
 * round-trip, and re-encode to the same Cid. The encoded root operation is then split into
 * entries, and each case removes or replaces one entry, so it differs from a decodable map by a
 * single edit. Checks cover optional fields, required fields, the kind tag and change-id length.
 */
#include "vesk/objects/operation.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::cid;
using testing::raw_map;
using testing::sid;

// Sets view, time and description only; the round trip of its bare entries shows these are enough
// to decode.
Operation root_operation() {
  Operation op;
  op.view = cid(0x10);
  op.time = 42;
  op.description = "init";
  return op;
}

TEST(OperationCodec, FullOperationStoredOrderAndRoundTrip) {
  Operation op = root_operation();
  op.parents = {cid(1)};
  op.predecessors = std::map<std::string, std::vector<ChangeId>>{{"c", {sid(1), sid(2)}}};
  op.author = "ada";
  op.agent_id = "agent";
  op.task_id = "task";
  op.host = "box";
  op.signature = Signature{"ed25519", "pk", "sig"};
  op.extra["zz"] = Value::boolean(true);
  auto enc = encode_operation(op);
  ASSERT_TRUE(enc.has_value());
  // Keys are ordered by length, then bytewise, and the extra key "zz" is placed by the same rule,
  // first because it is shortest.
  EXPECT_EQ(testing::stored_keys(enc->bytes),
            (std::vector<std::string>{"zz", "host", "time", "view", "_kind", "author", "parents",
                                      "task_id", "agent_id", "signature", "description",
                                      "predecessors"}));
  auto dec = decode_operation(enc->bytes.view());
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(*dec, op);
  EXPECT_EQ(encode_operation(*dec)->cid, enc->cid);
}

TEST(OperationCodec, RequiredAndOptionalFields) {
  // Every case below starts from these stored entries, so each failure comes from its one edit
  // alone.
  testing::Entries base = testing::entries_of(encode_operation(root_operation())->bytes);
  // No host (nor any other optional field) is fine.
  auto dec = decode_operation(as_bytes(raw_map(base)));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_FALSE(dec->host);
  EXPECT_EQ(*dec, root_operation());

  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"no description", raw_map(testing::without(base, "description")),
       "codec: decode: missing field `description`"},
      {"no view", raw_map(testing::without(base, "view")), "codec: decode: missing field `view`"},
      {"wrong kind", raw_map(testing::with(base, "_kind", Value::text("commit"))),
       "codec: decode: expected _kind='operation', got 'commit'"},
      {"short predecessor",
       raw_map(testing::with(base, "predecessors",
                             Value::map({{"c", Value::list({Value::bytes("short")})}}))),
       "codec: decode: change id: expected 16 bytes, got 5"},
  };
  for (const Case& c : cases) {
    auto got = decode_operation(as_bytes(c.bytes));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk
