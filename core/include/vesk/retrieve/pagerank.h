// Personalised PageRank over a weighted edge graph supplied by a GraphProvider: a
// random walk with restart to the seed distribution, on a compact adjacency layout
// (offsets, targets, normalised weights) with index-addressed float score arrays.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/retrieve/providers.h"

namespace vesk {

inline constexpr size_t kPprMaxGraphNodes = 250000;

// Personalised PageRank's settings; the defaults are the ones every retrieval uses
// unless told otherwise.
struct PprParams {
  float damping = 0.85f;
  uint32_t max_iterations = 50;
  float tolerance = 1e-6f;
};

// The graph of one retrieval: nodes are the distinct edge endpoints in ascending id
// order; parallel edges of one ordered pair add their weights; a source whose total
// out-weight is not above zero is dangling.
struct PageRankGraph {
  std::vector<StableId> ids;
  std::vector<uint32_t> offsets;  // ids.size() + 1 entries into targets/weights
  std::vector<uint32_t> targets;  // ascending per source
  std::vector<float> weights;     // summed weight / source total
  std::vector<uint8_t> has_out;   // usable out-edges

  static PageRankGraph build(const GraphProvider& provider);
};

// True when the provider's edges touch more than 250000 distinct nodes; stops reading
// as soon as that is known.
bool ppr_graph_too_large(const GraphProvider& provider);

// Scores of every graph node (ascending id), zeros included; empty for an empty graph.
std::map<StableId, float> personalised_pagerank(const PageRankGraph& graph,
                                                const std::map<StableId, float>& seeds,
                                                const PprParams& params);

}  // namespace vesk
