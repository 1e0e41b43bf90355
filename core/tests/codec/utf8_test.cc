/*
 * Holds decode_utf8 and valid_utf8 to the same table of inputs. Well-formed text of one- to
 * four-byte sequences must decode to the expected code points. Overlong forms, surrogates, values
 * above U+10FFFF, bad lead or continuation bytes and truncated input must be refused by both. A
 * second test covers decode_utf8_char, which reads one character and reports how many bytes it
 * used.
 */
#include "vesk/codec/utf8.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Utf8, DecodesWellFormedTextAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional marks input that both decoders must refuse.
    std::optional<std::u32string> chars;
  } cases[] = {
      {"empty", "", U""},
      {"ascii", "ab", U"ab"},
      {"two bytes", "\xC3\xA9", U"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", U"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"lone continuation", "\x80", std::nullopt},
      {"overlong slash", "\xC0\xAF", std::nullopt},
      {"overlong three", "\xE0\x80\xAF", std::nullopt},
      {"overlong four", "\xF0\x80\x80\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt},
      {"truncated", "\xE2\x82", std::nullopt},
      {"bad continuation", "\xE2\x28\xA1", std::nullopt},
      {"bad after good", "ok\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.text), c.chars) << c.name;
    // valid_utf8 must accept exactly the inputs that decode_utf8 decodes.
    EXPECT_EQ(valid_utf8(c.text), c.chars.has_value()) << c.name;
  }
}

TEST(Utf8, OneCharacterAtATime) {
  // The trailing '!' shows the length counts only the first character's three bytes, not the whole
  // input.
  auto c = decode_utf8_char("\xE2\x82\xAC!");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value, U'\u20AC');
  EXPECT_EQ(c->length, 3u);
  // Empty input has no first character, so there is no value.
  EXPECT_FALSE(decode_utf8_char("").has_value());
}

}  // namespace
}  // namespace vesk
