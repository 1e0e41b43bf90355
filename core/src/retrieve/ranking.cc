/*
 * Orders lane hits and fuses weighted lanes into one ranked list. ranks_before is the single order
 * used everywhere: higher score first, NaN scores after all numbers, ties and NaN pairs by
 * ascending id. Both fusion methods turn each lane into per-node contributions, which sum_ranked
 * adds up per id and then ranks.
 */
#include "vesk/retrieve/ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {

bool ranks_before(const LaneHit& a, const LaneHit& b) {
  bool an = std::isnan(a.score), bn = std::isnan(b.score);
  // When exactly one score is NaN, a comes first only if b is the NaN.
  if (an != bn) return bn;  // numbers before NaN
  // Equal scores, or two NaNs, fall through to the id so the order is deterministic.
  if (!an && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

void sort_ranked(std::vector<LaneHit>& hits) {
  std::sort(hits.begin(), hits.end(), ranks_before);
}

namespace {

// One hit per node of `parts` (contributions in lane order, then rank order), its score
// the node's contributions added up from zero in that order; ranked.
std::vector<LaneHit> sum_ranked(std::vector<LaneHit> parts) {
  // A stable sort groups each node's contributions while keeping their lane-then-rank order, so
  // the float sum is always added in the same order.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const LaneHit& a, const LaneHit& b) { return a.id < b.id; });
  std::vector<LaneHit> out;
  for (size_t i = 0; i < parts.size();) {
    const StableId& id = parts[i].id;
    float sum = 0.0f;
    // The inner loop consumes one id's run and advances the outer index.
    for (; i < parts.size() && parts[i].id == id; ++i) sum += parts[i].score;
    out.push_back({id, sum});
  }
  sort_ranked(out);
  return out;
}

}  // namespace

std::vector<LaneHit> fuse_min_max(const std::vector<WeightedLane>& lanes) {
  std::vector<LaneHit> parts;
  for (const auto& lane : lanes) {
    if (lane.weight == 0.0f || lane.hits->empty()) continue;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const auto& h : *lane.hits) {
      if (std::isnan(h.score)) continue;
      lo = std::min(lo, h.score);
      hi = std::max(hi, h.score);
    }
    // With scores 2, 4, 6 and weight 1, the contributions are 0, 0.5 and 1. A lane whose scores
    // are all equal gives every hit weight × 0.5.
    float range = hi - lo;
    for (const auto& h : *lane.hits) {
      float c = std::fabs(range) < 1e-12f ? lane.weight * 0.5f
                                          : lane.weight * (h.score - lo) / range;
      parts.push_back({h.id, c});
    }
  }
  return sum_ranked(std::move(parts));
}

std::vector<LaneHit> fuse_rrf(const std::vector<WeightedLane>& lanes, float k) {
  std::vector<LaneHit> parts;
  for (const auto& lane : lanes) {
    if (lane.weight == 0.0f) continue;
    const auto& hits = *lane.hits;
    for (size_t r = 0; r < hits.size(); ++r) {
      // The rank r is 0-based. With k = 60, the first hit adds weight/61 and the second weight/62;
      // raw scores are ignored.
      float denom = (float(r) + k) + 1.0f;
      parts.push_back({hits[r].id, lane.weight / denom});
    }
  }
  return sum_ranked(std::move(parts));
}

}  // namespace vesk
