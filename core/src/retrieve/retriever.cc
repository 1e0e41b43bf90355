/*
 * Runs one retrieval. execute requires a selector, gives search the head commit's graph where
 * needed, and runs the vector and sparse lanes. It then fuses and loads their hits, or lists
 * filtered nodes when no lane ran. Next it drops tombstoned and out-of-window candidates, grows
 * the list through the graph, and reranks. Finally it packs rendered nodes under the token budget
 * and limit. A Candidates value carries the list and each id's lane contributions through these
 * stages in that order, while Lanes holds raw lane output until fusion consumes it.
 */
#include "vesk/retrieve/retriever.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "retrieve/candidates.h"
#include "retrieve/commit_graph.h"
#include "retrieve/sparse_cache.h"
#include "retrieve/filter_index.h"
#include "retrieve/lexical_lane.h"
#include "retrieve/scoped_lanes.h"
#include "retrieve/vector_index_for.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/retrieve/lexical_query.h"
#include "retrieve/graph_stages.h"
#include "retrieve/render.h"
#include "util/trace.h"
#include "vesk/index/query.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {
namespace {

// Clamps 64-bit counts into the uint32 result fields; for example, 5000000000 becomes 4294967295.
uint32_t saturate(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : uint32_t(n); }

// A node passes only if it has the label's type when one is set, satisfies where_eq, and satisfies
// every where_also equality.
bool matches_filters(const Retriever& r, const Node& node) {
  if (r.label && node.ntype != *r.label) return false;
  if (!matches_where_eq(node, r.where_eq)) return false;
  for (const auto& equality : r.where_also)
    if (!matches_where_eq(node, equality)) return false;
  return true;
}

// An absent lane was not run, which differs from a lane that ran and found nothing; count() relies
// on this.
struct Lanes {
  std::optional<std::vector<LaneHit>> vector;
  // The node version of each vector hit where the index knows it (parallel to `vector`).
  std::vector<std::optional<Cid>> vector_versions;
  std::optional<std::vector<LaneHit>> sparse;
  uint64_t count() const { return uint64_t(vector.has_value()) + uint64_t(sparse.has_value()); }
};

Result<Lanes> run_lanes(const Retriever& r) {
  Lanes lanes;
  const Blockstore& store = *r.view.blockstore();
  const Commit* head = r.view.head_commit().get();
  size_t k = size_t(r.lane_top_k);
  // The nodes a scoped search may rank, when its filters can be answered by the index.
  std::optional<std::vector<StableId>> allowed;
  const bool filtered = r.label || r.where_eq || !r.where_also.empty();
  // Prefiltering happens only for the search preset with some filter and some lane. If
  // matching_ids cannot answer, allowed stays empty and the lanes run unrestricted; load_fused
  // still applies the filters to whatever is loaded.
  if (r.preset == RetrievalPreset::kSearch && filtered && (r.vector_query || r.sparse_query || r.lexical)) {
    VESK_TRY(filters, filter_index_for(store, head));
    std::vector<std::pair<std::string, Value>> equalities = r.where_also;
    if (r.where_eq) equalities.push_back(*r.where_eq);
    allowed = matching_ids(*filters, r.label, equalities);
  }
  if (r.vector_query) {
    // The prebuilt-index path leaves vector_versions empty; only the lookup path fills it.
    if (r.vector_index) {
      VESK_TRY(hits, allowed ? vector_search_within(*r.vector_index, r.vector_query->vector, k,
                                                    *allowed)
                             : vector_search(*r.vector_index, r.vector_query->vector, k));
      lanes.vector = std::move(hits);
    } else {
      const DenseLookup lookup{.store = store,
                               .head = head,
                               .model = r.vector_query->model,
                               .cache = r.vector_cache.get(),
                               .diagnostics = diagnostics_for(r.debug_vectors)};
      VESK_TRY(hits, search_for(lookup, DenseQuery{.vector = r.vector_query->vector,
                                                   .k = k,
                                                   .allowed = allowed ? &*allowed : nullptr,
                                                   .versions = &lanes.vector_versions,
                                                   .exact = r.exact}));
      lanes.vector = std::move(hits);
    }
  }
  // An explicit sparse query takes precedence. Lexical text goes through lexical_lane when
  // every_analysis is set, and otherwise is turned into a sparse query against the kLexicalVocab
  // index.
  if (r.lexical && !r.sparse_query && r.lexical->every_analysis) {
    VESK_TRY(hits, lexical_lane(store, head, *r.lexical, k, allowed ? &*allowed : nullptr));
    lanes.sparse = std::move(hits);
  } else if (r.sparse_query || r.lexical) {
    const std::string_view vocab = r.sparse_query ? std::string_view(r.sparse_query->vocab_id)
                                                  : kLexicalVocab;
    VESK_TRY(index, sparse_index_for(store, head, vocab));
    const SparseEmbedding query =
        r.sparse_query ? *r.sparse_query
                       : lexical_query(r.lexical->text, r.lexical->language, *index);
    lanes.sparse = allowed ? sparse_search_within(*index, query, k, *allowed)
                           : sparse_search(*index, query, k);
  }
  return lanes;
}

std::vector<LaneHit> fuse(const Retriever& r, Lanes& lanes) {
  // A single lane is returned with its own scores, unfused. This is reached only when count() > 0,
  // so both lanes exist when the two-lane branch dereferences them.
  if (lanes.count() == 1) return lanes.vector ? std::move(*lanes.vector) : std::move(*lanes.sparse);
  std::vector<WeightedLane> weighted{{&*lanes.vector, r.vector_weight},
                                     {&*lanes.sparse, r.sparse_weight}};
  // score_fusion selects min-max fusion; otherwise reciprocal rank fusion with rrf_k is used.
  return r.score_fusion ? fuse_min_max(weighted) : fuse_rrf(weighted, r.rrf_k);
}

// Re-orders the head of the list by the reranker's scores; false when the reranker
// failed (the list is then as it was).
bool rerank(const Retriever& r, Candidates& c) {
  // Only the first rerank_top_k candidates are rendered and scored; the rest keep their fused
  // position and score.
  size_t n = size_t(std::min<uint64_t>(r.rerank_top_k, c.list.size()));
  std::vector<std::string> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) docs.push_back(render_node(c.list[i].node));
  auto scores = r.reranker->rerank(*r.text, docs);
  // The search preset fails quietly; other presets log to stderr. Either way the list is untouched
  // and the caller sets reranker_failed.
  if (!scores) {
    if (r.preset == RetrievalPreset::kSearch) return false;
    std::string line =
        "[vesk] reranker failed: " + scores.error().text() + "; falling back to fused order\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  if (scores->size() != n) {
    if (r.preset == RetrievalPreset::kSearch) return false;
    std::string line = "[vesk] reranker score-count mismatch: expected " + std::to_string(n) +
                       ", got " + std::to_string(scores->size()) +
                       "; falling back to fused order\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  // Reranker scores replace the fused scores and are also recorded as a reranker contribution.
  for (size_t i = 0; i < n; ++i) {
    c.list[i].score = (*scores)[i];
    c.contributions[c.list[i].id].push_back({kLaneReranker, (*scores)[i]});
  }
  // Only the head is re-sorted, so tail candidates stay behind it even when their fused scores
  // exceed the reranker's.
  std::stable_sort(c.list.begin(), c.list.begin() + std::ptrdiff_t(n),
                   [](const Candidate& a, const Candidate& b) {
                     return ranks_before({a.id, a.score}, {b.id, b.score});
                   });
  return true;
}

// Gives personalised PageRank and community expansion the head commit's graph where
// they have no provider of their own.
Status attach_commit_providers(Retriever& r) {
  const bool want_graph = r.graph_expand && r.graph_expand->ppr && !r.graph;
  const bool want_communities = r.community && !r.community->provider;
  if (!want_graph && !want_communities) return {};
  const Commit* head = r.view.head_commit().get();
  // Without a head commit there is no graph to attach, so this reports not-initialized.
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  // One commit graph serves both PageRank and community expansion.
  VESK_TRY(graph, commit_graph(*r.view.blockstore(), *head));
  if (want_graph) r.graph = graph;
  if (want_communities) r.community->provider = graph;
  return {};
}

// The fused lane hits (with the communities they reach), each id once, loaded and
// filtered by type and properties.
Status load_fused(const Retriever& r, Lanes& lanes, Candidates& c) {
  // Node versions the vector lane knows: those nodes are loaded without a node-map
  // lookup (taken before fusion consumes the lane).
  std::unordered_map<StableId, Cid, StableIdHash> known;
  // Versions are trusted only when they run parallel to the vector hits (same length).
  if (lanes.vector && lanes.vector_versions.size() == lanes.vector->size())
    for (size_t i = 0; i < lanes.vector->size(); ++i)
      if (const auto& version = lanes.vector_versions[i])
        known.emplace((*lanes.vector)[i].id, *version);
  // Fusion moves the lanes out, which is why `known` is built first.
  std::vector<LaneHit> fused = fuse(r, lanes);
  // Community expansion may add ids that are already present; the dedup below keeps each id's
  // first, best-ranked hit.
  if (r.community) community_expand(fused, *r.community);
  // The first hit of each id, in fused order.
  std::unordered_set<StableId, StableIdHash> seen;
  std::erase_if(fused, [&](const LaneHit& h) { return !seen.insert(h.id).second; });
  std::vector<StableId> ids;
  ids.reserve(fused.size());
  for (const auto& h : fused) ids.push_back(h.id);
  std::vector<std::optional<Cid>> versions;
  if (!known.empty()) {
    versions.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      if (auto it = known.find(ids[i]); it != known.end()) versions[i] = it->second;
  }
  // Nodes come back parallel to ids; ids with no node are skipped together with filter failures.
  VESK_TRY(nodes, r.view.get_nodes(ids, r.chunk_cache.get(), versions));
  for (size_t i = 0; i < fused.size(); ++i) {
    auto& node = nodes[i];
    if (!node || !matches_filters(r, *node)) continue;
    c.list.push_back({fused[i].id, fused[i].score, std::move(*node)});
  }
  return {};
}

// The candidates: the lanes' hits, or, without a lane, every node the type and property
// filters select (each scored 1).
Result<Candidates> materialise(const Retriever& r, Lanes& lanes) {
  // Contributions record raw lane scores for every hit, including hits later filtered out.
  Candidates c;
  if (lanes.vector)
    for (const auto& h : *lanes.vector) c.contributions[h.id].push_back({kLaneVector, h.score});
  if (lanes.sparse)
    for (const auto& h : *lanes.sparse) c.contributions[h.id].push_back({kLaneSparse, h.score});
  if (lanes.count() > 0) {
    VESK_CHECK(load_fused(r, lanes, c));
    return c;
  }
  // Query carries only the label and where_eq, so where_also is checked in the loop. Every row
  // scores 1 and keeps run_query's order.
  Query q;
  q.label = r.label;
  q.where_eq = r.where_eq;
  VESK_TRY(rows, run_query(*r.view.blockstore(), r.view.head_commit().get(), q));
  for (auto& row : rows) {
    if (!matches_filters(r, row.node)) continue;
    StableId id = row.node.id;
    c.list.push_back({id, 1.0f, std::move(row.node)});
  }
  return c;
}

// Drops tombstoned candidates (unless asked to keep them) and those outside the time
// window.
void drop_filtered(const Retriever& r, Candidates& c) {
  const auto& tombstones = r.view.view().tombstones;
  if (!r.include_tombstoned && !tombstones.empty())
    std::erase_if(c.list, [&](const Candidate& x) { return tombstones.contains(x.id); });
  if (r.time_window.any())
    std::erase_if(c.list, [&](const Candidate& x) { return !passes_time_window(x.node, r.time_window); });
}

// Graph growth (personalised PageRank or hops) and the reranker, on the filtered list.
Status grow_and_rerank(const Retriever& r, Candidates& c, RetrievalResult& result) {
  // Size is checked only for PageRank with a graph when large graphs are not allowed; a graph that
  // is too large falls back to the hop stage.
  if (r.graph_expand && r.graph_expand->ppr && r.graph && !r.allow_large_graph)
    result.graph_too_large = ppr_graph_too_large(*r.graph);
  if (r.graph_expand && !c.list.empty()) {
    if (r.graph_expand->ppr && r.graph && !result.graph_too_large) {
      VESK_CHECK(ppr_stage(r, c));
    } else {
      VESK_CHECK(hop_stage(r, c));
    }
  }
  if (r.text && r.reranker && !c.list.empty()) result.reranker_failed = !rerank(r, c);
  return {};
}

// Renders the candidates in rank order into `result`, skipping what does not fit the
// budget or passes the limit, then the lexical shares of what was kept.
Status pack(const Retriever& r, Candidates& c, RetrievalResult& result) {
  // The count is taken after filtering and growth but before the limit and budget cut.
  result.candidates_seen = saturate(c.list.size());
  // Without a budget the cap is UINT32_MAX, in effect unlimited.
  result.tokens_budget = r.token_budget.value_or(UINT32_MAX);
  uint64_t used = 0, dropped = 0;
  for (auto& cand : c.list) {
    // Once the limit is reached, each remaining candidate counts as dropped without being
    // rendered.
    if (r.limit && result.items.size() >= *r.limit) {
      ++dropped;
      continue;
    }
    std::string rendered = render_node(cand.node);
    uint32_t tokens = r.estimator->estimate(rendered);
    // A candidate that overflows is skipped, but smaller later ones may still fit. For example,
    // with a budget of 100 and 90 used, a 20-token node is dropped and a following 5-token node is
    // kept at 95.
    uint64_t total = std::min<uint64_t>(used + tokens, UINT32_MAX);
    if (total > result.tokens_budget) {
      ++dropped;
      continue;
    }
    used = total;
    RetrievedItem item{std::move(cand.node), std::move(rendered), tokens, cand.score, {}, {}};
    if (auto it = c.contributions.find(cand.id); it != c.contributions.end()) {
      item.contributions = it->second;
      // A stable sort by lane id keeps each lane's entries in their recorded order.
      std::stable_sort(item.contributions.begin(), item.contributions.end(),
                       [](const auto& a, const auto& b) { return a.lane < b.lane; });
    }
    result.items.push_back(std::move(item));
  }
  if (r.lexical && !result.items.empty()) {
    std::vector<const Node*> nodes;
    for (const RetrievedItem& item : result.items) nodes.push_back(&item.node);
    VESK_TRY(shares, lexical_shares(*r.view.blockstore(), r.view.head_commit().get(), *r.lexical,
                                    nodes));
    // Shares run parallel to items, which is the order the nodes were passed in.
    for (size_t i = 0; i < shares.size(); ++i) result.items[i].lexical_share = shares[i];
  }
  // used never exceeds tokens_budget, itself at most UINT32_MAX, so the cast loses nothing.
  result.tokens_used = uint32_t(used);
  result.dropped = saturate(dropped);
  return {};
}

}  // namespace


// Taken by value because attach_commit_providers fills in the graph and community provider.
Result<RetrievalResult> execute(Retriever r) {
  TraceSpan span("execute", "vesk::retrieve", TraceLevel::kInfo,
                 {{"lane_count", std::monostate{}},
                  {"candidate_count", std::monostate{}},
                  {"items_returned", std::monostate{}}});
  // At least one of label, where_eq, vector, sparse or lexical is required; where_also alone is
  // refused.
  if (!r.label && !r.where_eq && !r.vector_query && !r.sparse_query && !r.lexical)
    return fail(Error::repo(RepoCode::kNoSelectors));

  if (r.preset == RetrievalPreset::kSearch) VESK_CHECK(attach_commit_providers(r));
  VESK_TRY(lanes, run_lanes(r));
  VESK_TRY(c, materialise(r, lanes));
  drop_filtered(r, c);
  RetrievalResult result;
  VESK_CHECK(grow_and_rerank(r, c, result));
  VESK_CHECK(pack(r, c, result));
  // Span fields are recorded only after every stage has succeeded.
  span.record("lane_count", lanes.count());
  span.record("candidate_count", uint64_t(result.candidates_seen));
  span.record("items_returned", uint64_t(saturate(result.items.size())));
  return result;
}

}  // namespace vesk
