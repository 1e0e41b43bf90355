// Token estimation for budget packing. `TokenEstimator` is the interface a retrieval
// counts tokens through; `HeuristicEstimator`, the default, charges a quarter token per
// ASCII character and two thirds of a token per other character, rounded up per class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  // Tokens `text` costs. Must be thread-safe and never fail.
  virtual uint32_t estimate(std::string_view text) const = 0;
  virtual std::string describe() const = 0;
};

class HeuristicEstimator final : public TokenEstimator {
 public:
  // ceil(ascii * 0.25) + ceil(other / 1.5), each in 32-bit floats, saturated to 32 bits.
  // `text` is UTF-8; characters are Unicode scalar values.
  uint32_t estimate(std::string_view text) const override;
  std::string describe() const override { return "HeuristicEstimator"; }
};

// Saturating float -> u32: above 4294967040 gives 4294967295, negatives and NaN give 0.
uint32_t saturate_u32(float v);

}  // namespace vesk
