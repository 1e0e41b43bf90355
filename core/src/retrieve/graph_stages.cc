/*
 * Grows a retrieval's candidates through the graph in three ways, each adding only nodes not
 * already present. Community expansion appends members of the communities of the top fused hits at
 * a decayed score. PPR and hop expansion both produce scored ids that `append_discoveries`
 * deduplicates, caps, loads in one batch and filters by label and time window. It then appends
 * them with a graph-lane contribution and re-sorts. Hop expansion reads the adjacency entries of
 * the head commit's index set, checking each far end through a per-stage `Presence` memo.
 */
#include "retrieve/graph_stages.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "index/index_set.h"
#include "index/reads.h"
#include "vesk/objects/load.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

// Most incoming adjacency entries read per node.
constexpr uint64_t kIncomingCap = 10000;

// Appends the discovered (id, score) list, best first, as candidates: ids already
// candidates or (unless included) tombstoned are dropped, at most `max_added` are
// considered, missing nodes are skipped, a set label must match, the time window must
// pass (the property filter is not applied to discoveries).
Status append_discoveries(const Retriever& r, Candidates& c, std::vector<LaneHit> found) {
  // Sorts best first, so the `max_added` cap keeps the highest scores.
  sort_ranked(found);
  const auto& tombstones = r.view.view().tombstones;
  std::unordered_set<StableId, StableIdHash> present;
  for (const auto& cand : c.list) present.insert(cand.id);
  std::vector<LaneHit> kept;
  std::vector<StableId> ids;  // kept's ids, for one node-map descent
  for (const auto& h : found) {
    // The cap counts ids before their nodes are loaded, so an id that later fails the label or
    // time check still uses a slot.
    if (kept.size() >= r.graph_expand->max_added) break;
    if (present.contains(h.id)) continue;
    if (!r.include_tombstoned && tombstones.contains(h.id)) continue;
    kept.push_back(h);
    ids.push_back(h.id);
  }
  // One batched read; `nodes` is aligned with `kept` by index, and an absent node comes back
  // empty.
  VESK_TRY(nodes, r.view.get_nodes(ids, r.chunk_cache.get()));
  for (size_t i = 0; i < kept.size(); ++i) {
    const LaneHit& h = kept[i];
    auto& node = nodes[i];
    if (!node) continue;
    if (r.label && node->ntype != *r.label) continue;
    if (!passes_time_window(*node, r.time_window)) continue;
    c.list.push_back({h.id, h.score, std::move(*node)});
    // Records the graph score as this node's graph-lane contribution.
    c.contributions[h.id].push_back({kLaneGraph, h.score});
  }
  c.sort();
  return {};
}

struct Neighbour {
  StableId id;
  std::string etype;
};

// With no configured type list, every edge type is wanted.
bool wanted(const GraphSettings& g, const std::string& etype) {
  return !g.etypes || std::find(g.etypes->begin(), g.etypes->end(), etype) != g.etypes->end();
}

// Whether nodes exist in the head commit's node map, remembered per id for one stage.
class Presence {
 public:
  explicit Presence(const ReadonlyRepo& view) : view_(view) {}
  // Absence is remembered too, so an id reached from many frontier nodes costs one node-map lookup
  // per stage.
  Result<bool> operator()(const StableId& id) {
    if (auto it = known_.find(id); it != known_.end()) return it->second;
    VESK_TRY(cid, view_.node_cid(id));
    known_.emplace(id, cid.has_value());
    return cid.has_value();
  }

 private:
  const ReadonlyRepo& view_;
  std::unordered_map<StableId, bool, StableIdHash> known_;
};

// The neighbours of `u` in the configured directions, in bucket order: outgoing entries
// of the wanted types (at most `max_neighbors`), then incoming ones (only the first
// 10000 of the wanted types are read, then at most `max_neighbors` of them). An edge
// whose far end is absent from the node map is not followed and not counted.
Result<std::vector<Neighbour>> neighbours(const Blockstore& store, const IndexSet& set,
                                          const GraphSettings& g, const StableId& u,
                                          Presence& present) {
  std::vector<Neighbour> out;
  if (g.direction != EdgeDirection::kIn) {
    VESK_TRY(entries, outgoing_edges(store, set, u));
    uint64_t taken = 0;
    for (const auto& e : entries) {
      // Only followed edges count toward `max_neighbors`; when it is unset, outgoing edges are not
      // limited.
      if (g.max_neighbors && taken >= *g.max_neighbors) break;
      if (!wanted(g, e.label)) continue;
      VESK_TRY(edge, load_edge(store, e.edge));
      VESK_TRY(there, present(edge.dst));
      if (!there) continue;
      out.push_back({edge.dst, e.label});
      ++taken;
    }
  }
  if (g.direction != EdgeDirection::kOut) {
    VESK_TRY(entries, incoming_edges(store, set, u));
    // The incoming cap is the smaller of `max_neighbors` and 10000: a `max_neighbors` of 50 gives
    // 50, and an unset one gives 10000.
    uint64_t cap = g.max_neighbors ? std::min<uint64_t>(*g.max_neighbors, kIncomingCap)
                                   : kIncomingCap;
    uint64_t taken = 0;
    for (const auto& e : entries) {
      if (taken >= cap) break;
      if (!wanted(g, e.label)) continue;
      VESK_TRY(edge, load_edge(store, e.edge));
      VESK_TRY(there, present(edge.src));
      if (!there) continue;
      out.push_back({edge.src, e.label});
      ++taken;
    }
  }
  return out;
}

}  // namespace

void community_expand(std::vector<LaneHit>& fused, const CommunitySettings& s) {
  if (!s.provider || !s.community_enabled || fused.empty() || s.community_top == 0 ||
      s.community_members == 0)
    return;
  std::unordered_set<StableId, StableIdHash> seen;
  for (const auto& h : fused) seen.insert(h.id);
  std::vector<uint32_t> order;
  std::map<uint32_t, float> best;
  size_t top = size_t(std::min<uint64_t>(s.community_top, fused.size()));
  for (size_t i = 0; i < top; ++i) {
    auto k = s.provider->community_of(fused[i].id);
    if (!k) continue;
    // `best` keeps each community's highest score among the top entries, and `order` keeps the
    // order in which communities were first met, so expansion follows fused rank.
    auto [it, inserted] = best.emplace(*k, fused[i].score);
    if (inserted) {
      order.push_back(*k);
    } else if (fused[i].score > it->second) {
      it->second = fused[i].score;
    }
  }
  // Clamped to [0, 1], so appended members never outscore the hit that led to them; a best score
  // of 0.8 with decay 0.5 gives members 0.4.
  float d = std::min(1.0f, std::max(0.0f, s.community_decay));
  for (uint32_t k : order) {
    float score = best[k] * d;
    uint64_t appended = 0;
    for (const StableId& id : s.provider->members(k)) {
      if (appended >= s.community_members) break;
      // Skips ids already fused or already appended; only newly appended members count toward
      // `community_members`.
      if (!seen.insert(id).second) continue;
      fused.push_back({id, score});
      ++appended;
    }
  }
}

Status ppr_stage(const Retriever& r, Candidates& c) {
  std::map<StableId, float> seeds;
  for (const auto& cand : c.list)
    if (cand.score > 0.0f) seeds.emplace(cand.id, cand.score);
  // The graph is rebuilt from the provider on every call.
  PageRankGraph graph = PageRankGraph::build(*r.graph);
  auto scores = personalised_pagerank(graph, seeds, *r.graph_expand->ppr);
  std::vector<LaneHit> found;
  found.reserve(scores.size());
  // Every scored graph node, seed or not, is offered; `append_discoveries` drops existing
  // candidates and caps the rest.
  for (const auto& [id, s] : scores) found.push_back({id, s});
  return append_discoveries(r, c, std::move(found));
}

Status hop_stage(const Retriever& r, Candidates& c) {
  const GraphSettings& g = *r.graph_expand;
  // Zero hops adds nothing and leaves the order untouched.
  if (g.hops == 0) return {};
  const Commit* head = r.view.head_commit().get();
  // Without adjacency indexes nothing is discovered, but the candidates are still re-sorted.
  if (!head || !head->indexes) return append_discoveries(r, c, {});
  const Blockstore& store = *r.view.blockstore();
  VESK_TRY(set, load_index_set(store, *head->indexes));

  std::map<StableId, float> frontier;
  std::unordered_set<StableId, StableIdHash> visited;
  // Every candidate seeds the frontier with its own score and is marked visited, so it is never
  // rediscovered.
  for (const auto& cand : c.list) {
    frontier.emplace(cand.id, cand.score);
    visited.insert(cand.id);
  }
  std::map<StableId, float> discovered;
  Presence present(r.view);
  for (uint64_t hop = 1; hop <= g.hops; ++hop) {
    std::map<StableId, float> next;
    for (const auto& [u, score] : frontier) {
      VESK_TRY(ns, neighbours(store, set, g, u, present));
      for (const auto& n : ns) {
        if (visited.contains(n.id)) continue;
        auto w = g.etype_weights.find(n.etype);
        // The score decays per hop and is scaled by the edge type's weight, which defaults to 1:
        // decay 0.5, parent score 0.8 and weight 1.5 give 0.6.
        float s = g.decay * score * (w == g.etype_weights.end() ? 1.0f : w->second);
        auto d = discovered.find(n.id);
        // `discovered` keeps the best score over all paths, and a path that does not improve it is
        // not propagated further.
        if (d != discovered.end() && d->second >= s) continue;
        discovered.insert_or_assign(n.id, s);
        auto [it, inserted] = next.emplace(n.id, s);
        if (!inserted) it->second = std::max(it->second, s);
      }
    }
    // The nodes of the oversized hop are already in `discovered` and are still appended; only the
    // hops after it are skipped.
    if (next.size() > g.max_frontier) {
      std::string line = "[vesk] graph-expand aborting hop: frontier " +
                         std::to_string(next.size()) + " exceeds max_frontier=" +
                         std::to_string(g.max_frontier) + "; returning partial expansion\n";
      std::fputs(line.c_str(), stderr);
      break;
    }
    if (next.empty()) break;
    // Nodes are marked visited only after the whole hop, so within one hop a node can be reached
    // from several frontier nodes and keeps the highest score.
    for (const auto& [id, s] : next) visited.insert(id);
    frontier = std::move(next);
  }
  std::vector<LaneHit> found;
  for (const auto& [id, s] : discovered) found.push_back({id, s});
  return append_discoveries(r, c, std::move(found));
}

}  // namespace vesk
