#include "vesk/retrieve/ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vesk {

bool ranks_before(const LaneHit& a, const LaneHit& b) {
  bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;  // numbers before NaN
  if (!an && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

void sort_ranked(std::vector<LaneHit>& hits) {
  std::sort(hits.begin(), hits.end(), ranks_before);
}

namespace {

std::vector<LaneHit> to_sorted(const std::map<StableId, float>& acc) {
  std::vector<LaneHit> out;
  out.reserve(acc.size());
  for (const auto& [id, score] : acc) out.push_back({id, score});
  sort_ranked(out);
  return out;
}

}  // namespace

std::vector<LaneHit> fuse_min_max(const std::vector<WeightedLane>& lanes) {
  std::map<StableId, float> acc;
  for (const auto& lane : lanes) {
    if (lane.weight == 0.0f || lane.hits->empty()) continue;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const auto& h : *lane.hits) {
      if (std::isnan(h.score)) continue;
      lo = std::min(lo, h.score);
      hi = std::max(hi, h.score);
    }
    float range = hi - lo;
    for (const auto& h : *lane.hits) {
      float c = std::fabs(range) < 1e-12f ? lane.weight * 0.5f
                                          : lane.weight * (h.score - lo) / range;
      acc[h.id] += c;
    }
  }
  return to_sorted(acc);
}

std::vector<LaneHit> fuse_rrf(const std::vector<WeightedLane>& lanes, float k) {
  std::map<StableId, float> acc;
  for (const auto& lane : lanes) {
    if (lane.weight == 0.0f) continue;
    const auto& hits = *lane.hits;
    for (size_t r = 0; r < hits.size(); ++r) {
      float denom = (float(r) + k) + 1.0f;
      acc[hits[r].id] += lane.weight / denom;
    }
  }
  return to_sorted(acc);
}

}  // namespace vesk
