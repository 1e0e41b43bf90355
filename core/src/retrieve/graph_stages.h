// The stages that grow a retrieval's candidates along relationships: community
// expansion of the fused list, and personalised PageRank or hop-wise expansion of the
// materialised candidates. They only add nodes; existing candidates keep their scores.
#pragma once

#include <vector>

#include "retrieve/candidates.h"
#include "vesk/codec/error.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/settings.h"

namespace vesk {

struct Retriever;

// Appends members of the communities of the first `community_top` fused entries.
void community_expand(std::vector<LaneHit>& fused, const CommunitySettings& settings);

// Personalised PageRank from the positive-score candidates over `r.graph`; appends the
// best new nodes (lane tag 2) and re-sorts.
[[nodiscard]] Status ppr_stage(const Retriever& r, Candidates& c);

// Breadth-first hops along the head commit's adjacency indexes; appends discovered
// nodes (lane tag 2) and re-sorts. A frontier above `max_frontier` stops the expansion
// with a "[vesk] graph-expand aborting hop: ..." line on standard error.
[[nodiscard]] Status hop_stage(const Retriever& r, Candidates& c);

}  // namespace vesk
