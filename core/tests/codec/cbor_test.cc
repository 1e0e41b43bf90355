/*
 * Tests for the canonical CBOR writer and strict reader. They check fixed encodings, refusal of
 * unencodable values, map order, digests, round trips, error texts for malformed input, the
 * nesting limit, f32 narrowing, random input and record field handling. encode and decode wrap the
 * codec; decode requires the whole input to be a single item.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_util.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"

namespace vesk {
namespace {

using test::hex;
using test::unhex;

std::string encode(const Value& v) {
  auto r = encode_value(v);
  // On failure this records a test failure and returns an empty string, so the test continues and
  // fails later on the comparison.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

Result<Value> decode(std::string_view bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(v, r.read_value());
  // Without this, input with bytes after the first item would pass as valid.
  VESK_CHECK(r.expect_end());
  return v;
}

TEST(CborWriter, FixedEncodings) {
  // The Cid of an empty block, used for the link case and in the random-input sample.
  Cid empty = Cid::of_block({});
  struct Case {
    Value value;
    std::string hex;
  } cases[] = {
      {Value::floating(1.5), "fb3ff8000000000000"},
      {Value::floating(1.0f), "fb3ff0000000000000"},
      {Value::integer(0), "00"},
      {Value::integer(23), "17"},
      {Value::integer(24), "1818"},
      {Value::integer(256), "190100"},
      {Value::integer(65536), "1a00010000"},
      {Value::integer(Int128(1) << 32), "1b0000000100000000"},
      {Value::integer(-1), "20"},
      {Value::integer(kMaxCborInt), "1bffffffffffffffff"},
      {Value::integer(kMinCborInt), "3bffffffffffffffff"},
      {Value::null(), "f6"},
      {Value::boolean(false), "f4"},
      {Value::boolean(true), "f5"},
      {Value::text("a"), "6161"},
      {Value::bytes(""), "40"},
      {Value::link(empty),
       "d82a58250001711220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Value::map({{"_kind", Value::integer(1)}, {"bb", Value::integer(2)}, {"a", Value::integer(3)}}),
       "a361610362626202655f6b696e6401"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.value)), c.hex);
}

TEST(CborWriter, RejectsUnencodableValues) {
  // NaN and both infinities have no encoding and must fail with the same message.
  for (double d : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    auto r = encode_value(Value::list({Value::floating(d)}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "codec: encode: Float must be a finite number, not Infinity or NaN");
  }
  // The integers one beyond each end of the CBOR range, [kMinCborInt, kMaxCborInt], must fail.
  for (Int128 i : {kMaxCborInt + 1, kMinCborInt - 1}) {
    auto r = encode_value(Value::integer(i));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "codec: encode: Integer must be within [-u64::MAX-1, u64::MAX] range");
  }
}

// Two maps built with their keys in opposite orders must produce identical bytes.
TEST(CborWriter, MapOrderDoesNotDependOnInsertion) {
  CborMap a, b;
  a.key("zz").uint(1);
  a.key("a").uint(2);
  b.key("a").uint(2);
  b.key("zz").uint(1);
  std::string ea, eb;
  CborWriter wa(ea), wb(eb);
  a.write_to(wa);
  b.write_to(wb);
  EXPECT_EQ(ea, eb);
}

TEST(CborWriter, DigestStreamsTheCanonicalEncoding) {
  Value v = Value::map({{"k", Value::list({Value::text("x"), Value::floating(0.5)})}});
  auto d = value_digest(v);
  ASSERT_TRUE(d.has_value());
  // value_digest must equal BLAKE3-256 over the full encoding.
  EXPECT_EQ(*d, blake3_256(as_bytes(encode(v))));
  // The digest tells integer 1 apart from float 1.0, and float 0.0 apart from -0.0, because their
  // encodings differ.
  EXPECT_NE(*value_digest(Value::integer(1)), *value_digest(Value::floating(1.0)));
  EXPECT_NE(*value_digest(Value::floating(0.0)), *value_digest(Value::floating(-0.0)));
}

// The map covers every Value kind, including the extreme integers and a nested empty list.
TEST(CborReader, RoundTripsEveryKind) {
  Value v = Value::map({
      {"n", Value::null()},
      {"b", Value::boolean(true)},
      {"i", Value::integer(kMinCborInt)},
      {"u", Value::integer(kMaxCborInt)},
      {"f", Value::floating(-0.25)},
      {"t", Value::text("h\xC3\xA9llo")},
      {"y", Value::bytes(std::string("\0\1", 2))},
      {"l", Value::list({Value::integer(1), Value::list({})})},
      {"m", Value::map({{"x", Value::null()}})},
      {"c", Value::link(Cid::of_block(as_bytes("q")))},
  });
  std::string bytes = encode(v);
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, v);
  // Re-encoding the decoded value must reproduce the original bytes exactly.
  EXPECT_EQ(encode(*back), bytes);
  // Every proper prefix of a valid encoding, from empty (n = 0) to one byte short, must be
  // refused.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode(std::string_view(bytes).substr(0, n)).has_value()) << n;
}

TEST(CborReader, AcceptsMapKeysInAnyOrder) {
  // The reader accepts keys out of canonical order, but encoding the result yields the canonical
  // order.
  auto v = decode(unhex("a2 6162 01 6161 02"));  // {"b": 1, "a": 2}
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(hex(encode(*v)), "a2616102616201");
}

TEST(CborReader, RejectsNonCanonicalAndMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    // Some messages carry details from deeper layers; a trailing '*' limits the comparison to the
    // part before it.
    std::string message;  // full text, or a prefix ending in '*'
  } cases[] = {
      {"non-minimal uint", unhex("1817"), "codec: non-canonical form: integer head is not minimal"},
      {"non-minimal 2-byte", unhex("190017"), "codec: non-canonical form: integer head is not minimal"},
      {"non-minimal length", unhex("7801 61"), "codec: non-canonical form: integer head is not minimal"},
      {"half float", unhex("f93c00"), "codec: non-canonical form: floats must be 64-bit"},
      {"single float", unhex("fa3fc00000"), "codec: non-canonical form: floats must be 64-bit"},
      {"NaN", unhex("fb7ff8000000000000"), "codec: decode: floats must be finite"},
      {"indefinite array", unhex("9f01ff"), "codec: decode: indefinite-length items are not allowed"},
      {"indefinite text", unhex("7f6161ff"), "codec: decode: indefinite-length items are not allowed"},
      {"break", unhex("ff"), "codec: decode: indefinite-length items are not allowed"},
      {"undefined", unhex("f7"), "codec: decode: unsupported simple value"},
      {"simple", unhex("f820"), "codec: decode: unsupported simple value"},
      {"reserved info", unhex("1c"), "codec: decode: reserved additional information value"},
      {"duplicate key", unhex("a2 6161 01 6161 02"), "codec: decode: Duplicate map key"},
      {"tag 1", unhex("c1 00"), "codec: decode: invalid type: tag 1*"},
      {"tag 42 on text", unhex("d82a 6161"), "codec: decode: Invalid CID"},
      {"link too short", unhex("d82a 4100"), "codec: decode: Invalid CID"},
      {"link without identity prefix", unhex("d82a 42 0171"), "codec: decode: Invalid CID"},
      {"link bad cid", unhex("d82a 43 00 0571"), "codec: decode: Failed to deserialize CID: cid: *"},
      {"trailing", unhex("00 00"), "codec: decode: trailing bytes after the item"},
      {"invalid utf-8", unhex("62 c328"), "codec: decode: invalid UTF-8 in text"},
      {"surrogate", unhex("63 eda080"), "codec: decode: invalid UTF-8 in text"},
      {"overlong", unhex("62 c0af"), "codec: decode: invalid UTF-8 in text"},
      {"non-text map key", unhex("a1 01 02"), "codec: decode: invalid type: unsigned integer, expected a string"},
      {"huge byte string", unhex("5b ffffffffffffffff 00"), "codec: decode: unexpected end of input"},
      {"huge array", unhex("9b ffffffffffffffff 00"), "codec: decode: unexpected end of input"},
      {"empty", "", "codec: decode: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.message;
    std::string got = r.error().text();
    // The '*' is removed and only the got text's prefix of that length is compared.
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(got.substr(0, want.size()), want) << c.name;
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

// The error text fixes the limit: 256 levels decode and 257 do not.
TEST(CborReader, NestingLimit) {
  auto nested = [](int levels) { return std::string(size_t(levels), '\x81') + std::string(1, '\0'); };
  EXPECT_TRUE(decode(nested(256)).has_value());
  auto deep = decode(nested(257));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "codec: decode: nesting exceeds 256 levels");
}

// read_float32 accepts a 64-bit float only when it fits f32 exactly: 0.5 is exact, 0.1 is not
// representable in f32, and 1e300 is beyond f32's range.
TEST(CborReader, Float32Fields) {
  struct Case {
    double value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0.5, nullptr},
      {0.1, "Float value has more precision than f32 can represent, loss of precision"},
      {1e300, "Float value out of range for f32"},
  };
  for (const auto& c : cases) {
    std::string bytes = encode(Value::floating(c.value));
    CborReader r(as_bytes(bytes));
    auto f = r.read_float32();
    if (c.error == nullptr) {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(double(*f), c.value);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().text(), std::string("codec: decode: ") + c.error);
    }
  }
}

TEST(CborReader, RandomBytesNeverCrash) {
  // The fixed seed makes every run draw the same inputs.
  std::mt19937_64 rng(7);
  Value sample = Value::map({{"a", Value::list({Value::integer(-5), Value::text("xyz")})},
                             {"c", Value::link(Cid::of_block({}))},
                             {"f", Value::floating(2.5)}});
  std::string base = encode(sample);
  size_t decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Even iterations use 0 to 63 random bytes; odd ones overwrite three random positions of a
    // valid encoding, and the positions may repeat.
    if (i % 2 == 0) {
      input.resize(rng() % 64);
      for (auto& ch : input) ch = char(rng());
    } else {
      input = base;
      for (int k = 0; k < 3; ++k) input[rng() % input.size()] = char(rng());
    }
    if (decode(input).has_value()) ++decoded;
  }
  // Ensures that some mutated inputs still decode, so the success path is exercised along with the
  // rejection paths.
  EXPECT_GT(decoded, 0u);
}

TEST(Record, DuplicateAndUnknownFields) {
  // The record has three entries, with field "a" appearing a second time after "b".
  std::string bytes = unhex("a3 6161 01 6162 02 6161 03");  // a, b, a
  CborReader r(as_bytes(bytes));
  Value::Map extra;
  // Field index 0 is "a"; any other key goes to read_extra_field with a limit of 1.
  auto s = read_record(r, {"a"}, 0, [&](int index, std::string key) -> Status {
    if (index == 0) {
      VESK_TRY(v, r.read_uint());
      (void)v;
      return {};
    }
    return read_extra_field(r, std::move(key), extra, 1);
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "codec: decode: duplicate field `a`");
  // "b" was read into `extra` before the duplicate "a" was found, so it stays there even though
  // the record read fails.
  EXPECT_EQ(extra.count("b"), 1u);
}

}  // namespace
}  // namespace vesk
