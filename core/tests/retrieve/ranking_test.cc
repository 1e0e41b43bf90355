/*
 * Checks how per-lane hit lists are ordered and fused. sort_ranked orders by descending score,
 * breaks ties by id and puts NaN scores last. fuse_min_max rescales each lane to its own score
 * range, gives a flat lane half its weight, and sums the weighted shares. fuse_rrf adds weight /
 * (zero-based rank + k + 1) per lane. Lanes of zero weight drop out, while a NaN weight is kept.
 * The randomised test rebuilds both fusions as plain in-order float sums and compares every score
 * bit for bit.
 */
#include "vesk/retrieve/ranking.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

namespace vesk {
namespace {

StableId id(uint8_t n) {
  StableId s;
  s.bytes[15] = n;
  return s;
}

// Reduces each hit to its last id byte and its score, so whole rankings compare in one
// expectation.
std::vector<std::pair<uint8_t, float>> flat(const std::vector<LaneHit>& hits) {
  std::vector<std::pair<uint8_t, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id.bytes[15], h.score);
  return out;
}

TEST(Ranking, ScoreDescendingThenIdWithNaNLast) {
  std::vector<LaneHit> hits{{id(3), 0.5f}, {id(1), std::nanf("")}, {id(2), 0.5f}, {id(4), 0.9f},
                            {id(0), std::nanf("")}};
  sort_ranked(hits);
  std::vector<uint8_t> order;
  for (const auto& h : hits) order.push_back(h.id.bytes[15]);
  // Nodes 2 and 3 tie at 0.5 and come out by id; the NaN scores go last, also ordered by id (0
  // before 1).
  EXPECT_EQ(order, (std::vector<uint8_t>{4, 2, 3, 0, 1}));
}

TEST(Ranking, MinMaxFusion) {
  std::vector<LaneHit> vec{{id(1), 1.0f}, {id(2), 0.5f}, {id(3), 0.0f}};
  std::vector<LaneHit> flat_lane{{id(3), 2.0f}, {id(4), 2.0f}};
  auto got = flat(fuse_min_max({{&vec, 1.0f}, {&flat_lane, 2.0f}}));
  // Lane 1 spans [0, 1]; lane 2 has no range, so each of its hits adds 0.5 * 2.
  std::vector<std::pair<uint8_t, float>> want{{1, 1.0f}, {3, 1.0f}, {4, 1.0f}, {2, 0.5f}};
  // Node 3 gets 0 from lane 1 plus 1.0 from lane 2, tying nodes 1 and 4 at 1.0, so the three come
  // out in id order.
  EXPECT_EQ(got, want);
}

TEST(Ranking, ZeroWeightDropsTheLane) {
  std::vector<LaneHit> a{{id(1), 0.9f}};
  std::vector<LaneHit> b{{id(2), 0.8f}};
  EXPECT_EQ(flat(fuse_min_max({{&a, 1.0f}, {&b, 0.0f}})).size(), 1u);
  EXPECT_EQ(flat(fuse_rrf({{&a, 0.0f}, {&b, 1.0f}}, 60.0f)).size(), 1u);
  // A NaN weight is not equal to zero, so that lane is kept and both hits survive.
  EXPECT_EQ(flat(fuse_rrf({{&a, std::nanf("")}, {&b, 1.0f}}, 60.0f)).size(), 2u);
}

TEST(Ranking, ReciprocalRankFusion) {
  std::vector<LaneHit> a{{id(1), 0.9f}, {id(2), 0.8f}};
  std::vector<LaneHit> b{{id(2), 5.0f}};
  auto got = flat(fuse_rrf({{&a, 1.0f}, {&b, 1.0f}}, 60.0f));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 2);
  // Node 2 sits at zero-based rank 1 in lane a (1 / (1 + 60 + 1)) and rank 0 in lane b (1 / 61).
  // b's score of 5.0 plays no part; only the rank does.
  EXPECT_FLOAT_EQ(got[0].second, 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(got[1].first, 1);
  EXPECT_FLOAT_EQ(got[1].second, 1.0f / 61.0f);
}

// Fused scores are float sums: each node's contributions are added from zero in lane
// order, then rank order, as a plain accumulation does. Checked bit for bit against one
// on lanes with shared, repeated and NaN-scored ids and weights where the order shows.
TEST(Ranking, FusedScoresAreInOrderSumsBitForBit) {
  // A fixed seed makes every round replay identically when a failure is investigated.
  std::mt19937 rng(11);
  // Magnitudes far apart, a negative zero and NaN make the rounded sum depend on the order of
  // additions, so any reordering inside the fusion shows up in the bits.
  const float scores[] = {1e8f, -1e8f, 1.0f, 0.1f, -0.0f, 3e-8f, std::nanf("")};
  const float weights[] = {1.0f, 0.0f, 1e8f, -0.5f, 3e-8f, std::nanf("")};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<LaneHit>> lanes(1 + rng() % 3);
    std::vector<WeightedLane> weighted;
    for (auto& lane : lanes) {
      for (size_t i = 0, n = rng() % 40; i < n; ++i)
        lane.push_back({id(uint8_t(rng() % 30)), scores[rng() % std::size(scores)]});
      weighted.push_back({&lane, weights[rng() % std::size(weights)]});
    }
    // Alternates between the common k of 60 and a small k, where the rank term changes more from
    // one rank to the next.
    const float k = round % 2 ? 60.0f : 0.5f;
    for (bool rrf : {false, true}) {
      std::map<StableId, float> acc;
      for (const auto& lane : weighted) {
        // Mirrors the fusion's lane skipping: only an exact zero weight or an empty lane is
        // skipped, and NaN == 0 is false.
        if (lane.weight == 0.0f || lane.hits->empty()) continue;
        // NaN scores are left out of the range. A lane of only NaN scores leaves lo at +inf and hi
        // at -inf, so its range is -inf rather than near zero.
        float lo = INFINITY, hi = -INFINITY;
        for (const auto& h : *lane.hits) {
          if (std::isnan(h.score)) continue;
          lo = std::min(lo, h.score);
          hi = std::max(hi, h.score);
        }
        float range = hi - lo;
        for (size_t r = 0; r < lane.hits->size(); ++r) {
          const LaneHit& h = (*lane.hits)[r];
          // The parenthesisation (r + k) + 1 fixes the rounding order that fuse_rrf has to match
          // exactly.
          acc[h.id] += rrf ? lane.weight / ((float(r) + k) + 1.0f)
                           : (std::fabs(range) < 1e-12f ? lane.weight * 0.5f
                                                        : lane.weight * (h.score - lo) / range);
        }
      }
      std::vector<LaneHit> want;
      // The map visits ids in order, but sort_ranked then imposes the same final order the fusion
      // is expected to produce.
      for (const auto& [i, s] : acc) want.push_back({i, s});
      sort_ranked(want);
      auto got = rrf ? fuse_rrf(weighted, k) : fuse_min_max(weighted);
      ASSERT_EQ(got.size(), want.size()) << "round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "round " << round << " rank " << i;
        // Comparing bit patterns makes NaN equal to NaN and tells -0.0 from 0.0, which a float
        // EXPECT_EQ would not.
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score))
            << "round " << round << " rank " << i << (rrf ? " rrf" : " min-max");
      }
    }
  }
}

}  // namespace
}  // namespace vesk
