/*
 * Checks embedding objects: dtype names and byte widths, little-endian f32 packing, and the size
 * rule tying dim and dtype to payload length. It also covers widening of half, double and
 * signed-byte elements to float, and the nested codec for dense and sparse embeddings. encoded and
 * the decode_whole helpers wrap the nested encoder and decoders, so each test handles one
 * self-contained byte string.
 */
#include "vesk/objects/embedding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::raw_map;

std::string encoded(const Embedding& e) {
  std::string out;
  CborWriter w(out);
  encode_embedding(w, e);
  return out;
}

// Both decode_whole helpers fail unless the reader is exactly at the end, so trailing bytes after
// a valid map are an error rather than ignored.
Result<Embedding> decode_whole_embedding(const std::string& bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(e, decode_embedding(r, 0));
  VESK_CHECK(r.expect_end());
  return e;
}

Result<SparseEmbedding> decode_whole_sparse(const std::string& bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(s, decode_sparse_embedding(r, 0));
  VESK_CHECK(r.expect_end());
  return s;
}

TEST(Embedding, DtypeNamesAndWidths) {
  struct Case {
    Dtype dtype;
    const char* name;
    size_t width;
  };
  for (const Case& c : {Case{Dtype::kF16, "f16", 2}, Case{Dtype::kF32, "f32", 4},
                        Case{Dtype::kF64, "f64", 8}, Case{Dtype::kI8, "i8", 1}}) {
    EXPECT_EQ(dtype_name(c.dtype), c.name);
    EXPECT_EQ(dtype_width(c.dtype), c.width);
    // parse_dtype must invert dtype_name for all four dtypes.
    EXPECT_EQ(parse_dtype(c.name), c.dtype);
  }
  auto bad = parse_dtype("bf16");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "codec: decode: unknown variant `bf16`, expected one of `f16`, `f32`, `f64`, `i8`");
}

TEST(Embedding, F32LayoutIsLittleEndianAndRoundTrips) {
  // The values cover a negative, the smallest subnormal and negative zero; they are compared by
  // bit pattern below, because -0.0f == 0.0f would hide a lost sign.
  const float values[] = {1.0f, -2.5f, std::numeric_limits<float>::denorm_min(), -0.0f};
  const std::string bytes = encode_vector_f32(values);
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f"
                               "\x00\x00\x20\xc0"
                               "\x01\x00\x00\x00"
                               "\x00\x00\x00\x80", 16));
  auto back = decode_vector_f32(Embedding{"m", Dtype::kF32, 4, bytes});
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>((*back)[i]), std::bit_cast<uint32_t>(values[i])) << i;
  // An empty input encodes to an empty string, not an error.
  EXPECT_EQ(encode_vector_f32({}), "");
}

TEST(Embedding, SizeCheck) {
  // The payload length must equal dim times dtype_width: 3 f32 elements need 3 × 4 = 12 bytes.
  Embedding ok{"m", Dtype::kF32, 3, std::string(12, '\0')};
  EXPECT_TRUE(check_embedding_size(ok).has_value());

  struct Case {
    Dtype dtype;
    uint32_t dim;
    size_t len;
    const char* text;
  };
  // Both short and long payloads fail, including dim 1 with no bytes at all.
  const Case cases[] = {
      {Dtype::kF32, 3, 11, "object: embedding size mismatch: expected 12 bytes, got 11"},
      {Dtype::kF32, 4, 12, "object: embedding size mismatch: expected 16 bytes, got 12"},
      {Dtype::kF16, 4, 9, "object: embedding size mismatch: expected 8 bytes, got 9"},
      {Dtype::kF64, 1, 0, "object: embedding size mismatch: expected 8 bytes, got 0"},
      {Dtype::kI8, 5, 4, "object: embedding size mismatch: expected 5 bytes, got 4"},
  };
  for (const Case& c : cases) {
    Embedding e{"m", c.dtype, c.dim, std::string(c.len, '\0')};
    auto s = check_embedding_size(e);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_TRUE(s.error().is(ObjectCode::kEmbeddingSizeMismatch));
    EXPECT_EQ(s.error().text(), c.text);
    // decode_vector_f32 applies the same size check and reports the same error text.
    auto v = decode_vector_f32(e);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), c.text);
  }
}

TEST(Embedding, HalfWidening) {
  struct Case {
    uint16_t half;
    float expected;
  };
  // A half holds a sign bit, five exponent bits biased by 15 and ten mantissa bits: 0x3c00 has
  // exponent field 15 and mantissa 0, giving 1.0. Exponent field 0 marks subnormals, so 0x0001 is
  // 1 × 2^-24.
  const Case cases[] = {
      {0x0000, 0.0f},
      {0x8000, -0.0f},
      {0x3c00, 1.0f},
      {0xc000, -2.0f},
      {0x3555, 0.333251953125f},
      {0x7bff, 65504.0f},                       // largest finite
      {0x0400, std::ldexp(1.0f, -14)},          // smallest normal
      {0x0001, std::ldexp(1.0f, -24)},          // smallest subnormal
      {0x03ff, std::ldexp(1023.0f, -24)},       // largest subnormal
      {0x8001, -std::ldexp(1.0f, -24)},
      {0x7c00, std::numeric_limits<float>::infinity()},
      {0xfc00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(c.half)), std::bit_cast<uint32_t>(c.expected))
        << std::hex << c.half;
  }
  // 0x7e00 must widen to exactly 0x7fc00000; for 0xfc01 only NaN-ness is checked, leaving its
  // payload bits unpinned.
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(0x7e00)), 0x7fc00000u);  // quiet NaN
  EXPECT_TRUE(std::isnan(f16_to_f32(0xfc01)));
}

TEST(Embedding, DecodeVectorPerDtype) {
  struct Case {
    Dtype dtype;
    uint32_t dim;
    std::string bytes;  // little-endian elements
    std::vector<float> expected;
  };
  // Elements are little-endian. i8 bytes are signed, so 0x80 is -128 and 0xff is -1, and f64 is
  // narrowed to float by rounding.
  const Case cases[] = {
      {Dtype::kF32, 2, std::string("\x00\x00\xc0\x3f\x00\x00\x00\xc0", 8), {1.5f, -2.0f}},
      // 0.1 as a double, rounded to the nearest float.
      {Dtype::kF64, 1, std::string("\x9a\x99\x99\x99\x99\x99\xb9\x3f", 8), {0.1f}},
      {Dtype::kI8, 3, std::string("\x80\x7f\xff", 3), {-128.0f, 127.0f, -1.0f}},
      {Dtype::kF16, 2, std::string("\x00\x3c\x00\xc0", 4), {1.0f, -2.0f}},
      {Dtype::kF32, 0, "", {}},
  };
  for (const Case& c : cases) {
    auto v = decode_vector_f32(Embedding{"m", c.dtype, c.dim, c.bytes});
    ASSERT_TRUE(v.has_value()) << dtype_name(c.dtype);
    EXPECT_EQ(*v, c.expected) << dtype_name(c.dtype);
  }
  // A double beyond float range becomes infinity.
  double big = 1e300;
  std::string raw(8, '\0');
  std::memcpy(raw.data(), &big, 8);
  // 1e300 exceeds float range, so narrowing yields infinity instead of failing.
  auto v = decode_vector_f32(Embedding{"m", Dtype::kF64, 1, raw});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isinf((*v)[0]));
}

TEST(Embedding, NestedRoundTripAndStoredOrder) {
  Embedding e{"minilm", Dtype::kF16, 2, std::string("\x00\x3c\x00\xc0", 4)};
  std::string bytes = encoded(e);
  // The expected hex fixes the whole nested map byte for byte, so reordering keys or changing how
  // dim or the vector bytes are written fails here.
  EXPECT_EQ(testing::hex(as_bytes(bytes)),
            "a4"
            "6364696d" "02"
            "656474797065" "63663136"
            "656d6f64656c" "666d696e696c6d"
            "66766563746f72" "44003c00c0");
  auto dec = decode_whole_embedding(bytes);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, e);
}

TEST(Embedding, DecodeRules) {
  Value vec = Value::bytes("abcd");
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;  // nullptr: decodes
  };
  // Decoding ignores unknown keys but rejects a missing required field, a dtype name outside the
  // four, a dim above 2^32 − 1 and a key given twice.
  const Case cases[] = {
      {"unknown key ignored",
       raw_map({{"model", Value::text("m")}, {"dtype", Value::text("f32")},
                {"dim", Value::integer(1)}, {"vector", vec}, {"norm", Value::floating(1.0)}}),
       nullptr},
      {"missing vector",
       raw_map({{"model", Value::text("m")}, {"dtype", Value::text("f32")},
                {"dim", Value::integer(1)}}),
       "codec: decode: missing field `vector`"},
      {"unknown dtype",
       raw_map({{"model", Value::text("m")}, {"dtype", Value::text("u8")},
                {"dim", Value::integer(1)}, {"vector", vec}}),
       "codec: decode: unknown variant `u8`, expected one of `f16`, `f32`, `f64`, `i8`"},
      {"dim beyond 32 bits",
       raw_map({{"model", Value::text("m")}, {"dtype", Value::text("f32")},
                {"dim", Value::integer(Int128(1) << 32)}, {"vector", vec}}),
       "codec: decode: invalid value: integer `4294967296`, expected u32"},
      {"model twice",
       raw_map({{"model", Value::text("m")}, {"model", Value::text("n")},
                {"dtype", Value::text("f32")}, {"dim", Value::integer(1)}, {"vector", vec}}),
       "codec: decode: duplicate field `model`"},
  };
  for (const Case& c : cases) {
    auto dec = decode_whole_embedding(c.bytes);
    if (!c.text) {
      EXPECT_TRUE(dec.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(dec.has_value()) << c.name;
    EXPECT_EQ(dec.error().text(), c.text) << c.name;
  }
}

TEST(SparseEmbedding, RoundTripAndFloatChecks) {
  // 4000000000 exceeds the signed 32-bit range but fits u32, so indices round-trip at full
  // unsigned width.
  SparseEmbedding s{{1, 4000000000u}, {0.5f, -3.25f}, "vocab-a"};
  std::string bytes;
  CborWriter w(bytes);
  encode_sparse_embedding(w, s);
  auto dec = decode_whole_sparse(bytes);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, s);

  // Builds a one-element sparse map with value v and an unknown key, which the decoder ignores.
  auto with_value = [](double v) {
    return raw_map({{"indices", Value::list({Value::integer(1)})},
                    {"values", Value::list({Value::floating(v)})},
                    {"vocab_id", Value::text("v")},
                    {"extra_key", Value::text("ignored")}});
  };
  // A value must be exactly representable as f32: 0.25 is, 0.1 as a double is not, and 1e39 lies
  // above the float maximum of about 3.4e38.
  EXPECT_TRUE(decode_whole_sparse(with_value(0.25)).has_value());
  EXPECT_EQ(decode_whole_sparse(with_value(0.1)).error().text(),
            "codec: decode: Float value has more precision than f32 can represent, loss of "
            "precision");
  EXPECT_EQ(decode_whole_sparse(with_value(1e39)).error().text(),
            "codec: decode: Float value out of range for f32");
  // vocab_id is required even when indices and values are both empty.
  EXPECT_EQ(decode_whole_sparse(raw_map({{"indices", Value::list({})},
                                          {"values", Value::list({})}}))
                .error()
                .text(),
            "codec: decode: missing field `vocab_id`");
}

}  // namespace
}  // namespace vesk
