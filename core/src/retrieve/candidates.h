// The working state of one retrieval: the ranked candidate list and the contributions
// every lane, graph stage or reranker made per node. Private to the retriever's stages.
#pragma once

#include <map>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/objects/node.h"
#include "vesk/retrieve/settings.h"

namespace vesk {

struct Candidate {
  StableId id;
  float score;
  Node node;
};

struct Candidates {
  std::vector<Candidate> list;
  std::map<StableId, std::vector<LaneContribution>> contributions;

  // Score descending, ties by node id ascending (NaN last).
  void sort();
};

// Whether `node` passes every bound of `window` that is set. A node without the
// timestamp property, or with a value there that is not an integer in 0 .. 2^64 - 1,
// passes every bound on it.
bool passes_time_window(const Node& node, const TimeWindow& window);

}  // namespace vesk
