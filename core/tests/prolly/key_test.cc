#include "vesk/prolly/key.h"

#include <gtest/gtest.h>

#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

using testing::key_of;

TEST(ProllyKey, TextFormIsLowercaseHexOfAllSixteenBytes) {
  EXPECT_EQ(key_of(0x0123456789abcdefULL, 0xfedcba9876543210ULL).to_text(),
            "ProllyKey(0123456789abcdeffedcba9876543210)");
  EXPECT_EQ(ProllyKey{}.to_text(), "ProllyKey(00000000000000000000000000000000)");
}

TEST(ProllyKey, OrdersBytewiseUnsigned) {
  // A high byte of 0x80 must sort after 0x7f (no signed-char comparison), and the
  // first eight bytes decide before the last eight.
  EXPECT_LT(key_of(0x7f00000000000000ULL), key_of(0x8000000000000000ULL));
  EXPECT_LT(key_of(1, ~0ULL), key_of(2, 0));
  EXPECT_LT(key_of(5, 1), key_of(5, 2));
  EXPECT_EQ(key_of(5, 2), key_of(5, 2));
}

TEST(ProllyKey, FromBytesRequiresSixteen) {
  auto k = key_of(0xa1, 0xb2);
  auto back = ProllyKey::from_bytes(k.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, k);

  for (size_t n : {0u, 15u, 17u}) {
    std::string raw(n, 'x');
    auto bad = ProllyKey::from_bytes(as_bytes(raw));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              "codec: decode: invalid length " + std::to_string(n) + ", expected 16");
  }
}

}  // namespace
}  // namespace vesk::prolly
