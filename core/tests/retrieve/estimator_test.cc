/*
 * Checks the heuristic token estimator against a table of texts, including empty, accented and
 * multi-byte input, and checks the saturating float-to-u32 conversion on negative, NaN, oversized
 * and ordinary values.
 */
#include "vesk/retrieve/estimator.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(HeuristicEstimator, Table) {
  const std::string cjk3 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three CJK characters
  struct Case {
    std::string text;
    uint32_t tokens;
  } cases[] = {
      {"", 0},          {"a", 1},           {"abcd", 1},       {"abcde", 2},
      {"\xC3\xA9", 1},  {cjk3, 2},          {"hello world", 3}, {"hello world" + cjk3, 5},
  };
  HeuristicEstimator e;
  // The text is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(e.estimate(c.text), c.tokens) << c.text;
  EXPECT_EQ(e.describe(), "HeuristicEstimator");
}

TEST(HeuristicEstimator, SaturatingConversion) {
  EXPECT_EQ(saturate_u32(-3.0f), 0u);
  EXPECT_EQ(saturate_u32(std::numeric_limits<float>::quiet_NaN()), 0u);
  // 5e9 is above the u32 maximum of 4294967295, so it clamps to that maximum instead of wrapping.
  EXPECT_EQ(saturate_u32(5e9f), 4294967295u);
  EXPECT_EQ(saturate_u32(7.0f), 7u);
}

}  // namespace
}  // namespace vesk
