#include "vesk/retrieve/ranking.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

StableId id(uint8_t n) {
  StableId s;
  s.bytes[15] = n;
  return s;
}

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
  EXPECT_EQ(order, (std::vector<uint8_t>{4, 2, 3, 0, 1}));
}

TEST(Ranking, MinMaxFusion) {
  std::vector<LaneHit> vec{{id(1), 1.0f}, {id(2), 0.5f}, {id(3), 0.0f}};
  std::vector<LaneHit> flat_lane{{id(3), 2.0f}, {id(4), 2.0f}};
  auto got = flat(fuse_min_max({{&vec, 1.0f}, {&flat_lane, 2.0f}}));
  // Lane 1 spans [0, 1]; lane 2 has no range, so each of its hits adds 0.5 * 2.
  std::vector<std::pair<uint8_t, float>> want{{1, 1.0f}, {3, 1.0f}, {4, 1.0f}, {2, 0.5f}};
  EXPECT_EQ(got, want);
}

TEST(Ranking, ZeroWeightDropsTheLane) {
  std::vector<LaneHit> a{{id(1), 0.9f}};
  std::vector<LaneHit> b{{id(2), 0.8f}};
  EXPECT_EQ(flat(fuse_min_max({{&a, 1.0f}, {&b, 0.0f}})).size(), 1u);
  EXPECT_EQ(flat(fuse_rrf({{&a, 0.0f}, {&b, 1.0f}}, 60.0f)).size(), 1u);
  EXPECT_EQ(flat(fuse_rrf({{&a, std::nanf("")}, {&b, 1.0f}}, 60.0f)).size(), 2u);
}

TEST(Ranking, ReciprocalRankFusion) {
  std::vector<LaneHit> a{{id(1), 0.9f}, {id(2), 0.8f}};
  std::vector<LaneHit> b{{id(2), 5.0f}};
  auto got = flat(fuse_rrf({{&a, 1.0f}, {&b, 1.0f}}, 60.0f));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 2);
  EXPECT_FLOAT_EQ(got[0].second, 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(got[1].first, 1);
  EXPECT_FLOAT_EQ(got[1].second, 1.0f / 61.0f);
}

}  // namespace
}  // namespace vesk
