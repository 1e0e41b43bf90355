// IndexSet decoding of stored maps the encoder would not write itself: null values,
// unknown keys, repeated keys.
#include <gtest/gtest.h>

#include "index/index_set.h"
#include "objects/object_fixtures.h"
#include "vesk/codec/cbor_writer.h"

namespace vesk {
namespace {

using testing::Entries;
using testing::raw_map;

// Every known collection field is present but null. Decoding must treat each one as if its key
// were missing, so the result equals a default-constructed IndexSet.
TEST(IndexSetCodec, NullKnownFieldsReadAsAbsent) {
  auto set = decode_index_set(as_bytes(raw_map({{"_kind", Value::text("index_set")},
                                                {"incoming", Value::null()},
                                                {"outgoing", Value::null()},
                                                {"nodes_by_prop", Value::null()},
                                                {"nodes_by_label", Value::null()}})));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(*set, IndexSet{});
}

// An unknown key keeps its value even when that value is null, and is written back.
TEST(IndexSetCodec, UnknownKeyWithNullIsKept) {
  std::string stored = raw_map({{"note", Value::null()}, {"_kind", Value::text("index_set")}});
  auto set = decode_index_set(as_bytes(stored));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  // Unknown keys are kept in `extra`, with one entry per key.
  ASSERT_EQ(set->extra.count("note"), 1u);
  EXPECT_TRUE(set->extra.at("note").is_null());
  auto enc = encode_index_set(*set);
  ASSERT_TRUE(enc.has_value());
  // The re-encoded bytes must match the stored map exactly, including where `note` sits relative
  // to `_kind`.
  EXPECT_EQ(enc->bytes.str(), stored);
}

// A repeat is rejected whether the key is known or unknown, and even when both values are null, so
// a null value cannot hide a duplicate. The error text names the repeated key.
TEST(IndexSetCodec, RepeatedKeysFail) {
  struct Case {
    const char* name;
    Entries entries;
    const char* message;
  };
  const Case cases[] = {
      {"unknown key, null values",
       {{"note", Value::null()}, {"note", Value::null()}, {"_kind", Value::text("index_set")}},
       "codec: decode: duplicate field `note`"},
      {"known key, null values",
       {{"outgoing", Value::null()}, {"outgoing", Value::null()},
        {"_kind", Value::text("index_set")}},
       "codec: decode: duplicate field `outgoing`"},
  };
  for (const Case& c : cases) {
    auto set = decode_index_set(as_bytes(raw_map(c.entries)));
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_EQ(set.error().text(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vesk
