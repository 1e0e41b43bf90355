#include "retrieve/text_format.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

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
  EXPECT_EQ(cap_text(std::string(8193, 'x'), 8192), std::string(8192, 'x') + " <...+1 chars>");
  EXPECT_EQ(cap_text("abc", 0), " <...+3 chars>");
  EXPECT_EQ(cap_text("", 0), "");
  const std::string euro = "\xE2\x82\xAC";  // one 3-byte character
  EXPECT_EQ(cap_text(euro + euro + euro, 2), euro + euro + " <...+1 chars>");
}

TEST(NumberText, FloatsAndIntegers) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1"}, {2.5, "2.5"}, {0.1, "0.1"}, {3.0, "3"}, {-0.5, "-0.5"},
               {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text);
  EXPECT_EQ(format_int(kMinCborInt), "-18446744073709551616");
  EXPECT_EQ(format_int(kMaxCborInt), "18446744073709551615");
  EXPECT_EQ(format_int(0), "0");
  EXPECT_EQ(format_int(-42), "-42");
}

}  // namespace
}  // namespace vesk
