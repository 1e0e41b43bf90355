/*
 * Estimates a text's token count from its bytes, with a float-to-u32 clamp.
 */
#include "vesk/retrieve/estimator.h"

#include <cmath>

namespace vesk {

uint32_t saturate_u32(float v) {
  // NaN fails this test too, giving 0.
  if (!(v > 0.0f)) return 0;
  if (v > 4294967040.0f) return 4294967295u;
  return uint32_t(v);
}

uint32_t HeuristicEstimator::estimate(std::string_view text) const {
  uint64_t ascii = 0, other = 0;
  for (unsigned char c : text) {
    if (c < 0x80) ++ascii;
    else if ((c & 0xc0) != 0x80) ++other;  // a lead byte starts one character
  }
  // For "héllo": 4 ASCII bytes give ceil(1) = 1 and one non-ASCII character gives ceil(0.67) = 1,
  // so the estimate is 2.
  float x = std::ceil(float(ascii) * 0.25f);
  float y = std::ceil(float(other) / 1.5f);
  uint64_t sum = uint64_t(saturate_u32(x)) + saturate_u32(y);
  return sum > 4294967295u ? 4294967295u : uint32_t(sum);
}

}  // namespace vesk
