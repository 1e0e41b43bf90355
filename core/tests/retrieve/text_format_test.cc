/*
 * Checks the text helpers for retrieval output. These are parsing a summary cap, cutting text to a
 * number of UTF-8 characters with a marker for the rest, and writing floats and CBOR-range
 * integers as plain decimal text.
 */
#include "retrieve/text_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vesk {
namespace {

// Only an optional '+' followed by decimal digits is accepted. Empty text, a lone sign, a minus,
// leading space, letters, and values too large for `size_t` give nullopt.
TEST(SummaryCap, ParsingRule) {
  struct Case {
    const char* text;
    std::optional<size_t> value;
  } cases[] = {
      {"12", 12},  {"+12", 12},           {"0", 0},
      {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt},
      {"abc", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary_cap(c.text), c.value) << c.text;
}

TEST(SummaryCap, CapCountsCharactersNotBytes) {
  EXPECT_EQ(cap_text(std::string(8192, 'x'), 8192), std::string(8192, 'x'));
  // The marker counts the dropped characters: 8193 characters capped at 8192 leave 1.
  EXPECT_EQ(cap_text(std::string(8193, 'x'), 8192), std::string(8192, 'x') + " <...+1 chars>");
  // With cap 0, non-empty text becomes only the marker, while empty text stays empty with no
  // marker.
  EXPECT_EQ(cap_text("abc", 0), " <...+3 chars>");
  EXPECT_EQ(cap_text("", 0), "");
  const std::string euro = "\xE2\x82\xAC";  // one 3-byte character
  // Three 3-byte characters capped at 2 keep 6 bytes and report 1 character dropped.
  EXPECT_EQ(cap_text(euro + euro + euro, 2), euro + euro + " <...+1 chars>");
}

// Exponent notation is never used, so 5e-324 is written as "0.", 323 zeros, then "5".
TEST(NumberText, FloatsAreShortestRoundTripDigitsInPositionalNotation) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {1.0, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-0.5, "-0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e16, "10000000000000000"},
      {1e17, "100000000000000000"},
      // 2**70: 17 shortest digits padded with zeros, not the exact ...303424.
      {1180591620717411303424.0, "1180591620717411300000"},
      {1e21, "1000000000000000000000"},
      {1e22, "10000000000000000000000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.5e-7, "0.00000015"},
      {123.456, "123.456"},
      {-1234567.5, "-1234567.5"},
  };
  for (const auto& c : cases) {
    std::string text = format_float(c.v);
    EXPECT_EQ(text, c.text) << c.v;
    // The rule: the text reads back as the same 64-bit value.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(c.v))
        << text;
  }
}

TEST(NumberText, Integers) {
  // The full CBOR range reaches -2^64 and 2^64-1, beyond both int64 and uint64.
  EXPECT_EQ(format_int(kMinCborInt), "-18446744073709551616");
  EXPECT_EQ(format_int(kMaxCborInt), "18446744073709551615");
  EXPECT_EQ(format_int(0), "0");
  EXPECT_EQ(format_int(-42), "-42");
}

}  // namespace
}  // namespace vesk
