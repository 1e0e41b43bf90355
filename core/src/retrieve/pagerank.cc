/*
 * Builds a compressed-sparse-row graph from a provider's edges and runs personalised PageRank over
 * it by power iteration. `build` sorts the distinct endpoint ids, merges parallel edges, and
 * normalises each row's weights to sum to 1. Rows with no positive total weight are treated as
 * dangling. `personalised_pagerank` spreads restart and dangling mass by the normalised seed
 * distribution and returns a score for every node in the graph.
 */
#include "vesk/retrieve/pagerank.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vesk {

bool ppr_graph_too_large(const GraphProvider& provider) {
  std::unordered_set<StableId, StableIdHash> seen;
  bool too_large = false;
  provider.visit_edges([&](const GraphEdge& e) {
    seen.insert(e.src);
    seen.insert(e.dst);
    // The callback returns false once the number of distinct endpoints exceeds
    // `kPprMaxGraphNodes`, so the provider may stop visiting.
    too_large = seen.size() > kPprMaxGraphNodes;
    return !too_large;
  });
  return too_large;
}

PageRankGraph PageRankGraph::build(const GraphProvider& provider) {
  std::vector<GraphEdge> edges;
  edges.reserve(provider.edge_count_hint());
  provider.visit_edges([&](const GraphEdge& e) {
    edges.push_back(e);
    return true;
  });
  PageRankGraph g;
  for (const auto& e : edges) {
    g.ids.push_back(e.src);
    g.ids.push_back(e.dst);
  }
  std::sort(g.ids.begin(), g.ids.end());
  g.ids.erase(std::unique(g.ids.begin(), g.ids.end()), g.ids.end());
  auto index = [&](const StableId& id) {
    // Valid only for ids present in `g.ids`, which holds every edge endpoint.
    return uint32_t(std::lower_bound(g.ids.begin(), g.ids.end(), id) - g.ids.begin());
  };
  // Parallel edges add up in the order the provider gave them.
  std::map<std::pair<uint32_t, uint32_t>, float> summed;
  // The map is ordered by (source, target), so each source's row is contiguous and its targets
  // ascend.
  for (const auto& e : edges) summed[{index(e.src), index(e.dst)}] += e.weight;

  size_t n = g.ids.size();
  g.offsets.assign(n + 1, 0);
  g.has_out.assign(n, 0);
  // Counts edges per row, shifted by one; the prefix sum below then turns them into row starts, so
  // rows with 2, 0 and 1 edges give offsets 0, 2, 2, 3.
  for (const auto& [pair, w] : summed) g.offsets[pair.first + 1]++;
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  g.targets.reserve(summed.size());
  g.weights.reserve(summed.size());
  for (const auto& [pair, w] : summed) {
    g.targets.push_back(pair.second);
    g.weights.push_back(w);
  }
  for (size_t u = 0; u < n; ++u) {
    float total = -0.0f;
    for (uint32_t k = g.offsets[u]; k < g.offsets[u + 1]; ++k) total += g.weights[k];
    // A row whose weights sum to zero or less keeps them unnormalised and stays dangling, so its
    // mass is never pushed along its edges.
    if (total > 0.0f) {
      g.has_out[u] = 1;
      for (uint32_t k = g.offsets[u]; k < g.offsets[u + 1]; ++k) g.weights[k] /= total;
    }
  }
  return g;
}

std::map<StableId, float> personalised_pagerank(const PageRankGraph& g,
                                                const std::map<StableId, float>& seeds,
                                                const PprParams& params) {
  std::map<StableId, float> result;
  size_t n = g.ids.size();
  if (n == 0) return result;
  // Clamped below 1, so some restart mass always remains.
  float alpha = std::min(0.999f, std::max(0.0f, params.damping));
  std::vector<float> p(n, 0.0f);
  float total = 0.0f;
  for (const auto& [id, weight] : seeds) {
    auto it = std::lower_bound(g.ids.begin(), g.ids.end(), id);
    if (it == g.ids.end() || *it != id) continue;
    if (!std::isfinite(weight) || !(weight > 0.0f)) continue;
    p[size_t(it - g.ids.begin())] += weight;
    total += weight;
  }
  // Seeds that are outside the graph, non-finite or non-positive are ignored; if none remain, the
  // restart distribution is uniform.
  if (total > 0.0f) {
    for (float& x : p) x /= total;
  } else {
    std::fill(p.begin(), p.end(), 1.0f / float(n));
  }
  std::vector<float> s = p, r(n);
  for (uint32_t iter = 0; iter < params.max_iterations; ++iter) {
    float dangling = 0.0f;
    for (size_t i = 0; i < n; ++i)
      if (!g.has_out[i]) dangling += s[i];
    // Dangling mass is not lost: it is returned through the seed distribution together with the
    // teleport share.
    float restart = dangling * alpha + (1.0f - alpha);
    for (size_t i = 0; i < n; ++i) r[i] = p[i] * restart;
    for (size_t u = 0; u < n; ++u) {
      if (!g.has_out[u] || s[u] == 0.0f) continue;
      float mass = s[u] * alpha;
      for (uint32_t k = g.offsets[u]; k < g.offsets[u + 1]; ++k)
        r[g.targets[k]] += mass * g.weights[k];
    }
    float t = -0.0f;
    for (float x : r) t += x;
    // Renormalises the scores to sum to 1, correcting float drift.
    if (t > 0.0f)
      for (float& x : r) x /= t;
    float delta = 0.0f;
    // Measures the L1 change. After the swap, `s` holds the newest scores, which the break
    // returns; with zero `max_iterations`, the seed distribution is returned as it is.
    for (size_t i = 0; i < n; ++i) delta += std::fabs(r[i] - s[i]);
    std::swap(s, r);
    if (delta < params.tolerance) break;
  }
  for (size_t i = 0; i < n; ++i) result.emplace(g.ids[i], s[i]);
  return result;
}

}  // namespace vesk
