/*
 * Checks the commit codec: a minimal commit encodes to exact bytes, and a commit with every
 * optional field set round-trips to identical bytes and cid. Incomplete or wrong-kind maps fail
 * with exact error texts, and optional fields stored as null decode as absent.
 */
#include "vesk/objects/commit.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"
#include "vesk/objects/node.h"

namespace vesk {
namespace {

using testing::cid;
using testing::raw_map;
using testing::sid;

// Sets the required fields only; with the _kind entry and the empty parents list, it encodes to
// nine entries, which DecodeFailures asserts before altering them.
Commit minimal_commit() {
  Commit c;
  c.change_id = sid(0xaa);
  c.nodes = cid(0x11);
  c.edges = cid(0x22);
  c.schema = cid(0x33);
  c.author = "a";
  c.time = 1000;
  c.message = "m";
  return c;
}

// Sets every optional field, so the stored-order test sees each optional key.
Commit full_commit() {
  Commit c = minimal_commit();
  c.parents = {cid(0x44), cid(0x45)};
  c.delta = cid(0x55);
  c.indexes = cid(0x66);
  c.embeddings = cid(0x77);
  c.agent_id = "agent";
  c.task_id = "task";
  c.signature = Signature{"ed25519", "pk", "sig"};
  return c;
}

// Expected hex of a link made by cid(fill): a fixed prefix, then the fill byte written 32 times.
std::string link_hex(uint8_t fill) {
  std::string h = "d82a582500017112" "20";
  for (int i = 0; i < 32; ++i) h += testing::hex(ByteView(&fill, 1));
  return h;
}

TEST(CommitCodec, MinimalCommitIsNineEntriesByteExact) {
  auto enc = encode_commit(minimal_commit());
  ASSERT_TRUE(enc.has_value());
  // The expected bytes are joined one entry per piece, so any change of key order or value
  // encoding shows up here.
  EXPECT_EQ(testing::hex(enc->bytes),
            "a9"
            "6474696d65" "1903e8" +
            std::string("655f6b696e64" "66636f6d6d6974") +
            "656564676573" + link_hex(0x22) +
            "656e6f646573" + link_hex(0x11) +
            "66617574686f72" "6161" +
            "66736368656d61" + link_hex(0x33) +
            "676d657373616765" "616d" +
            "67706172656e7473" "80" +
            "696368616e67655f6964" "50aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(CommitCodec, FullCommitStoredOrderAndRoundTrip) {
  Commit c = full_commit();
  c.extra["x"] = Value::list({Value::integer(-1)});
  auto enc = encode_commit(c);
  ASSERT_TRUE(enc.has_value());
  // Keys sort by length, then bytewise, so the extra key x comes first and _kind precedes the
  // lowercase five-letter keys.
  EXPECT_EQ(testing::stored_keys(enc->bytes),
            (std::vector<std::string>{"x", "time", "_kind", "delta", "edges", "nodes", "author",
                                      "schema", "indexes", "message", "parents", "task_id",
                                      "agent_id", "change_id", "signature", "embeddings"}));
  auto dec = decode_commit(enc->bytes.view());
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(*dec, c);
  auto again = encode_commit(*dec);
  EXPECT_EQ(again->bytes, enc->bytes);
  EXPECT_EQ(again->cid, enc->cid);
}

TEST(CommitCodec, DecodeFailures) {
  Node n;
  n.id = sid(1);
  n.ntype = "Memory";
  std::string node_bytes(encode_node(n)->bytes.str());
  testing::Entries base = testing::entries_of(encode_commit(minimal_commit())->bytes);
  ASSERT_EQ(base.size(), 9u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // Apart from the node block, each case alters one entry of the minimal commit's nine.
  const Case cases[] = {
      {"node block", node_bytes, "codec: decode: expected _kind='commit', got 'node'"},
      {"15-byte change_id",
       raw_map(testing::with(base, "change_id", Value::bytes(std::string(15, 'c')))),
       "codec: decode: change id: expected 16 bytes, got 15"},
      {"no schema", raw_map(testing::without(base, "schema")), "codec: decode: missing field `schema`"},
      {"no message", raw_map(testing::without(base, "message")), "codec: decode: missing field `message`"},
      {"no parents", raw_map(testing::without(base, "parents")), "codec: decode: missing field `parents`"},
  };
  for (const Case& c : cases) {
    auto dec = decode_commit(as_bytes(c.bytes));
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

TEST(CommitCodec, NullOptionalsReadAsAbsent) {
  Commit c = minimal_commit();
  testing::Entries e = testing::entries_of(encode_commit(c)->bytes);
  // A null for each optional field must decode to the same commit as leaving the field out.
  for (const char* k : {"delta", "indexes", "embeddings", "agent_id", "task_id", "signature"})
    e.emplace_back(k, Value::null());
  auto dec = decode_commit(as_bytes(raw_map(e)));
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  EXPECT_EQ(*dec, c);
}

}  // namespace
}  // namespace vesk
