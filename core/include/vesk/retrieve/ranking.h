// Ranked lists of (node id, score) and the fusion of two lanes' lists. Every ranked
// list is ordered by score descending, ties by node id ascending; NaN scores sort after
// every number (ties among them by id), which keeps the order total.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/codec/stable_id.h"

namespace vesk {

struct LaneHit {
  StableId id;
  float score;
};

// True when `a` ranks before `b`.
bool ranks_before(const LaneHit& a, const LaneHit& b);
void sort_ranked(std::vector<LaneHit>& hits);

struct WeightedLane {
  const std::vector<LaneHit>* hits;
  float weight;
};

// Min-max fusion: per lane with a non-zero weight (NaN counts as non-zero) and hits,
// each hit adds weight * (score - min) / (max - min) (NaN scores ignored for min and max;
// weight * 0.5 when the range is below 1e-12), summed per node. Sorted.
std::vector<LaneHit> fuse_min_max(const std::vector<WeightedLane>& lanes);
// Reciprocal rank fusion: the hit at zero-based rank r adds weight / ((r + k) + 1),
// in 32-bit floats. Sorted.
std::vector<LaneHit> fuse_rrf(const std::vector<WeightedLane>& lanes, float k);

}  // namespace vesk
