/*
 * Tests the view codec. The tests pin the exact bytes of an empty view and check the stored key
 * order and round trip of a full one. Tombstones are written sorted by node id, and absent or
 * empty remote refs and tombstones read alike. When a node is tombstoned twice, the later entry
 * wins. Errors raised inside nested tombstones and refs surface with their own text.
 */
#include "vesk/objects/view.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::cid;
using testing::raw_map;
using testing::sid;

// Builds a tombstone as a plain Value map so tests can place hand-made entries, in any order,
// inside a stored tombstones list.
Value tombstone_value(uint8_t node, const char* reason, uint64_t at) {
  return Value::map({{"_kind", Value::text("tombstone")},
                     {"node_id", testing::bytes_value(sid(node))},
                     {"reason", Value::text(reason)},
                     {"tombstoned_at", Value::integer(at)}});
}

TEST(ViewCodec, EmptyViewIsThreeEntriesByteExact) {
  auto enc = encode_view(View{});
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(testing::hex(enc->bytes),
            "a3"
            "6472656673" "a0"
            "655f6b696e64" "6476696577"
            "656865616473" "80");
  // Empty tombstones and remote refs are left out, so setting nothing equals clearing.
  View cleared;
  cleared.tombstones.clear();
  cleared.remote_refs.clear();
  // Clearing the two maps yields the same bytes as never setting them, so no empty container is
  // written.
  EXPECT_EQ(encode_view(cleared)->bytes, enc->bytes);
}

TEST(ViewCodec, FullViewStoredOrderAndRoundTrip) {
  View v;
  v.heads = {cid(1), cid(2)};
  v.refs["refs/heads/main"] = RefTarget::normal(cid(1));
  // One ref of each variant, so both RefTarget forms are exercised inside a view.
  v.refs["refs/heads/topic"] = RefTarget::conflicted({cid(2), cid(3)}, {cid(1)});
  v.remote_refs["origin"]["refs/heads/main"] = RefTarget::normal(cid(4));
  v.wc_commit = cid(5);
  v.tombstones[sid(9)] = Tombstone{sid(9), "deleted", 7, {}};
  // sid(9) is inserted before sid(3), so the sorted output below cannot just reflect insertion
  // order.
  v.tombstones[sid(3)] = Tombstone{sid(3), "merged", 8, {{"by", Value::text("x")}}};
  v.extra["note"] = Value::text("n");
  auto enc = encode_view(v);
  ASSERT_TRUE(enc.has_value());
  // Keys are ordered by length, then bytewise; "_kind" precedes "heads" because '_' sorts below
  // 'h'.
  EXPECT_EQ(testing::stored_keys(enc->bytes),
            (std::vector<std::string>{"note", "refs", "_kind", "heads", "wc_commit",
                                      "tombstones", "remote_refs"}));
  auto dec = decode_view(enc->bytes.view());
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(*dec, v);
  EXPECT_EQ(encode_view(*dec)->cid, enc->cid);
  // Tombstones are written in ascending node_id order.
  auto entries = testing::entries_of(enc->bytes);
  for (const auto& [k, item] : entries) {
    if (k != "tombstones") continue;
    const Value::List& list = std::get<Value>(item).as_list();
    ASSERT_EQ(list.size(), 2u);
    // sid(3) comes first although it was inserted second, which confirms the ascending node_id
    // order.
    EXPECT_EQ(list[0].as_map().at("node_id"), testing::bytes_value(sid(3)));
  }
}

TEST(ViewCodec, AbsentRemoteRefsAndEmptyTombstones) {
  testing::Entries base = testing::entries_of(encode_view(View{})->bytes);
  // No "remote_refs": decodes with none and re-encodes without the key.
  auto dec = decode_view(as_bytes(raw_map(base)));
  ASSERT_TRUE(dec.has_value());
  EXPECT_TRUE(dec->remote_refs.empty());
  // An explicitly empty tombstone list reads like an absent one.
  std::string with_empty = raw_map(testing::with(base, "tombstones", Value::list({})));
  auto dec2 = decode_view(as_bytes(with_empty));
  ASSERT_TRUE(dec2.has_value());
  // An explicitly empty tombstones list re-encodes without the key, giving the same bytes as an
  // empty view.
  EXPECT_EQ(encode_view(*dec2)->bytes, encode_view(View{})->bytes);
}

TEST(ViewCodec, SameNodeTombstonedTwiceKeepsTheLater) {
  testing::Entries base = testing::entries_of(encode_view(View{})->bytes);
  // Node 4 appears twice; the entry later in the list, reason "second", must replace the first,
  // leaving two tombstones.
  std::string stored = raw_map(testing::with(
      base, "tombstones",
      Value::list({tombstone_value(4, "first", 1), tombstone_value(2, "other", 2),
                   tombstone_value(4, "second", 3)})));
  auto dec = decode_view(as_bytes(stored));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  ASSERT_EQ(dec->tombstones.size(), 2u);
  EXPECT_EQ(dec->tombstones.at(sid(4)).reason, "second");

  auto again = testing::entries_of(encode_view(*dec)->bytes);
  for (const auto& [k, item] : again) {
    if (k != "tombstones") continue;
    const Value::List& list = std::get<Value>(item).as_list();
    ASSERT_EQ(list.size(), 2u);
    // Ascending node id puts sid(2) at index 0, so node 4's surviving tombstone is at index 1.
    EXPECT_EQ(list[1].as_map().at("reason"), Value::text("second"));
  }
}

TEST(ViewCodec, DecodeFailures) {
  testing::Entries base = testing::entries_of(encode_view(View{})->bytes);
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // The last two cases fail inside a nested tombstone and a nested ref; their inner error text
  // reaches the caller unchanged.
  const Case cases[] = {
      {"no refs", raw_map(testing::without(base, "refs")), "codec: decode: missing field `refs`"},
      {"no heads", raw_map(testing::without(base, "heads")),
       "codec: decode: missing field `heads`"},
      {"wrong kind", raw_map(testing::with(base, "_kind", Value::text("operation"))),
       "codec: decode: expected _kind='view', got 'operation'"},
      {"tombstone of another kind",
       raw_map(testing::with(
           base, "tombstones",
           Value::list({Value::map({{"_kind", Value::text("node")},
                                    {"node_id", testing::bytes_value(sid(1))},
                                    {"reason", Value::text("r")},
                                    {"tombstoned_at", Value::integer(1)}})}))),
       "codec: decode: expected _kind='tombstone', got 'node'"},
      {"ref without target",
       raw_map(testing::with(base, "refs",
                             Value::map({{"main", Value::map({{"kind", Value::text("normal")}})}}))),
       "codec: decode: missing field `target`"},
  };
  for (const Case& c : cases) {
    auto dec = decode_view(as_bytes(c.bytes));
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk
