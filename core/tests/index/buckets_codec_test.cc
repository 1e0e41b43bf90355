// Bucket encoders write their maps straight out in a fixed key order; these tests hold
// them to the canonical form produced by the generic value encoder (which sorts every
// map itself), with and without extra keys, and check that decoding gives the bucket back.
#include <gtest/gtest.h>

#include "vesk/codec/cbor_writer.h"
#include "vesk/index/buckets.h"

namespace vesk {
namespace {

Cid cid_of(std::string_view text) { return Cid::of_block(as_bytes(text)); }

Value embedding_value(const Embedding& e) {
  return Value::map({{"model", Value::text(e.model)},
                     {"dtype", Value::text(std::string(dtype_name(e.dtype)))},
                     {"dim", Value::integer(e.dim)},
                     {"vector", Value::bytes(e.vector)}});
}

// The canonical bytes of a bucket map built from its parts.
std::string canonical(const char* kind, const char* list_key, Value::List entries,
                      const Value::Map& extra) {
  Value::Map m = extra;
  m.insert_or_assign("_kind", Value::text(kind));
  m.insert_or_assign(list_key, Value::list(std::move(entries)));
  auto bytes = encode_value(Value::map(std::move(m)));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

const Value::Map kNoExtra;
// "a" sorts before "_kind" (shorter), "zz_note" after every known key.
const Value::Map kExtra = {{"a", Value::integer(1)}, {"zz_note", Value::text("kept")}};

TEST(BucketsCodec, EmbeddingBucketIsCanonical) {
  for (const Value::Map* extra : {&kNoExtra, &kExtra}) {
    EmbeddingBucket b;
    b.entries = {{"mb", Embedding{"mb", Dtype::kF32, 1, std::string("\0\0\x80\x3f", 4)}},
                 {"ma", Embedding{"other", Dtype::kI8, 3, "xyz"}},
                 {"mb", Embedding{"mb", Dtype::kF16, 2, std::string("\x00\x3c\x00\xc0", 4)}}};
    b.extra = *extra;
    // Stored order: stable by model, so "ma" first and the two "mb" in their given order.
    Value::List entries;
    for (size_t i : {1, 0, 2}) {
      entries.push_back(Value::map({{"model", Value::text(b.entries[i].model)},
                                    {"embedding", embedding_value(b.entries[i].embedding)}}));
    }
    auto enc = encode_embedding_bucket(b);
    ASSERT_TRUE(enc.has_value()) << enc.error().text();
    EXPECT_EQ(enc->bytes.str(), canonical("embedding_bucket", "entries", entries, *extra));
    EXPECT_EQ(enc->cid, Cid::of_block(enc->bytes.view()));
    auto dec = decode_embedding_bucket(enc->bytes.view());
    ASSERT_TRUE(dec.has_value()) << dec.error().text();
    EXPECT_EQ(dec->entries.size(), 3u);
    EXPECT_EQ(dec->extra, *extra);
  }
}

TEST(BucketsCodec, AdjacencyBucketsAreCanonical) {
  const Cid e1 = cid_of("edge one"), e2 = cid_of("edge two");
  const prolly::ProllyKey src = prolly::ProllyKey::from_bytes(as_bytes("0123456789abcdef")).value();
  for (const Value::Map* extra : {&kNoExtra, &kExtra}) {
    AdjacencyBucket out;
    out.edges = {{"likes", e2}, {"knows", e1}};
    out.extra = *extra;
    auto out_enc = encode_adjacency_bucket(out);
    ASSERT_TRUE(out_enc.has_value()) << out_enc.error().text();
    Value::List out_entries = {
        Value::map({{"label", Value::text("knows")}, {"edge", Value::link(e1)}}),
        Value::map({{"label", Value::text("likes")}, {"edge", Value::link(e2)}})};
    EXPECT_EQ(out_enc->bytes.str(), canonical("adjacency_bucket", "edges", out_entries, *extra));

    IncomingAdjacencyBucket in;
    in.edges = {{"knows", src, e1}};
    in.extra = *extra;
    auto in_enc = encode_incoming_adjacency_bucket(in);
    ASSERT_TRUE(in_enc.has_value()) << in_enc.error().text();
    Value::List in_entries = {Value::map({{"label", Value::text("knows")},
                                          {"src", Value::bytes(std::string(as_chars(src.view())))},
                                          {"edge", Value::link(e1)}})};
    EXPECT_EQ(in_enc->bytes.str(),
              canonical("incoming_adjacency_bucket", "edges", in_entries, *extra));
  }
}

}  // namespace
}  // namespace vesk
