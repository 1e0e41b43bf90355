#include "prolly/boundary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "prolly_test_util.h"

namespace vesk::prolly {
namespace {

Digest32 digest_reading(uint64_t v) {
  Digest32 d;
  d.fill(0xff);  // bytes past the first eight must not matter
  for (int i = 0; i < 8; ++i) d[size_t(i)] = uint8_t(v >> (8 * i));
  return d;
}

TEST(ProllyBoundary, ThresholdIsInclusive) {
  EXPECT_EQ(kBoundaryThreshold, 384307168202282324ULL);
  EXPECT_TRUE(digest_passes_threshold(digest_reading(kBoundaryThreshold)));
  EXPECT_FALSE(digest_passes_threshold(digest_reading(kBoundaryThreshold + 1)));
  EXPECT_TRUE(digest_passes_threshold(digest_reading(0)));
  // Little-endian: a low first byte with a high last byte is a large number.
  EXPECT_FALSE(digest_passes_threshold(digest_reading(0x0600000000000000ULL)));
  EXPECT_TRUE(digest_passes_threshold(digest_reading(0x0000000000000006ULL)));
}

// The window decision, computed straight from the hash library: keyed BLAKE3 with the
// ASCII key padded by zeros, over the last four keys oldest first.
bool expected_decision(const std::vector<ProllyKey>& chunk) {
  size_t n = chunk.size();
  if (n < 16) return false;
  if (n >= 512) return true;
  uint8_t key[BLAKE3_KEY_LEN] = {};
  std::memcpy(key, std::string_view("vesk-prolly-rh-1").data(), 16);
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key);
  for (size_t i = n - 4; i < n; ++i) blake3_hasher_update(&h, chunk[i].bytes.data(), 16);
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v <= 0x0555555555555554ULL;
}

TEST(ProllyBoundary, WindowDecisionMatchesKeyedHashOfLastFourKeys) {
  std::mt19937_64 rng(7);
  BoundaryWindow window;
  size_t boundaries = 0;
  std::vector<ProllyKey> chunk;
  for (int i = 0; i < 20000; ++i) {
    chunk.push_back(testing::random_key(rng));
    bool expected = expected_decision(chunk);
    ASSERT_EQ(window.push(chunk.back()), expected) << "item " << chunk.size() << " of a chunk";
    if (expected) {
      ++boundaries;
      EXPECT_EQ(window.count(), 0u);
      chunk.clear();
    } else {
      EXPECT_EQ(window.count(), chunk.size());
    }
  }
  // About one chunk per 16 + 48 items.
  EXPECT_GT(boundaries, 200u);
}

}  // namespace
}  // namespace vesk::prolly
