/*
 * Turns a commit's edge map into an in-memory weighted edge list and, on first use, groups the
 * edge endpoints into communities by label propagation. commit_graph reads the edges through a
 * prolly cursor and shares the resulting graph through a small cache keyed by edge-map root.
 * community_of and members both read the one Communities structure built under once_.
 */
#include "retrieve/commit_graph.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <map>

#include "vesk/objects/load.h"
#include "prolly/cursor.h"

namespace vesk {
namespace {

constexpr int kMaxRounds = 20;
constexpr size_t kCacheEntries = 2;

float edge_weight(const Edge& edge) {
  auto it = edge.props.find("weight");
  if (it == edge.props.end()) return 1.0f;
  double w = 1.0;
  if (it->second.kind() == Value::Kind::kInt) {
    w = double(it->second.as_int());
  } else if (it->second.kind() == Value::Kind::kFloat) {
    w = it->second.as_float();
  } else {
    return 1.0f;
  }
  float f = float(w);
  // A value outside float range (an integer of 1e40 becomes infinity) or a negative one falls back
  // to 1.0.
  return (std::isfinite(f) && f >= 0.0f) ? f : 1.0f;
}

size_t index_of(const std::vector<StableId>& ids, const StableId& id) {
  // Returns the insertion point, so the caller must check the id found there, as community_of
  // does.
  return size_t(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
}

}  // namespace

void CommitGraph::visit_edges(const std::function<bool(const GraphEdge&)>& visit) const {
  for (const auto& e : edges_)
    if (!visit(e)) return;
}

const CommitGraph::Communities& CommitGraph::communities() const {
  std::call_once(once_, [this] {
    Communities& c = communities_;
    for (const auto& e : edges_) {
      c.ids.push_back(e.src);
      c.ids.push_back(e.dst);
    }
    std::sort(c.ids.begin(), c.ids.end());
    c.ids.erase(std::unique(c.ids.begin(), c.ids.end()), c.ids.end());
    const size_t n = c.ids.size();
    // Undirected adjacency, parallel edges summed; neighbours ascending.
    std::vector<std::map<uint32_t, float>> adj(n);
    for (const auto& e : edges_) {
      uint32_t a = uint32_t(index_of(c.ids, e.src)), b = uint32_t(index_of(c.ids, e.dst));
      // A self-loop casts no vote.
      if (a == b) continue;
      adj[a][b] += e.weight;
      adj[b][a] += e.weight;
    }
    c.label.resize(n);
    for (size_t i = 0; i < n; ++i) c.label[i] = uint32_t(i);
    for (int round = 0; round < kMaxRounds; ++round) {
      bool changed = false;
      for (size_t i = 0; i < n; ++i) {
        if (adj[i].empty()) continue;
        std::map<uint32_t, float> votes;
        for (const auto& [j, w] : adj[i]) votes[c.label[j]] += w;
        uint32_t best = c.label[i];
        // Seeding with the current label's sum and replacing only on a strictly larger one keeps
        // the node put on a tie; otherwise the map's ascending order lets the smallest label win,
        // e.g. votes {2:3, 5:3} from label 7 give 2.
        float best_w = votes.contains(best) ? votes[best] : -1.0f;
        for (const auto& [l, w] : votes)
          if (w > best_w) best = l, best_w = w;
        if (best != c.label[i]) c.label[i] = best, changed = true;
      }
      if (!changed) break;
    }
    std::vector<uint32_t> count(n + 1, 0);
    // Counting sort by label: count[l+1] is the size of community l, so prefix sums give each
    // start, e.g. labels {0,0,2} give offsets {0,2,2,3}.
    for (uint32_t l : c.label) ++count[l + 1];
    c.offsets.assign(n + 1, 0);
    for (size_t l = 0; l < n; ++l) c.offsets[l + 1] = c.offsets[l] + count[l + 1];
    c.member_ids.resize(n);
    std::vector<uint32_t> fill(c.offsets.begin(), c.offsets.end() - 1);
    for (size_t i = 0; i < n; ++i) c.member_ids[fill[c.label[i]]++] = c.ids[i];
  });
  return communities_;
}

std::optional<uint32_t> CommitGraph::community_of(const StableId& node) const {
  const Communities& c = communities();
  size_t i = index_of(c.ids, node);
  if (i == c.ids.size() || c.ids[i] != node) return std::nullopt;
  return c.label[i];
}

std::vector<StableId> CommitGraph::members(uint32_t community) const {
  const Communities& c = communities();
  // Numbers no node kept give an empty range from equal offsets; numbers past the offset table are
  // turned away here.
  if (size_t(community) + 1 >= c.offsets.size()) return {};
  return {c.member_ids.begin() + c.offsets[community],
          c.member_ids.begin() + c.offsets[community + 1]};
}

namespace {

// The edges of the commit `head`, read from its edge map (load errors are returned).
Result<std::vector<GraphEdge>> read_commit_edges(const Blockstore& store, const Commit& head) {
  std::vector<GraphEdge> out;
  VESK_TRY(cursor, prolly::Cursor::open(store, head.edges));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(edge, load_edge(store, item->second));
    out.push_back({edge.src, edge.dst, edge_weight(edge)});
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const CommitGraph>> commit_graph(const Blockstore& store,
                                                        const Commit& head) {
  static std::mutex mu;
  static std::list<std::pair<Cid, std::shared_ptr<const CommitGraph>>> cache;  // MRU first
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first != head.edges) continue;
      // splice moves the hit to the front without copying, keeping the least recently used entries
      // at the back.
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  // Loading runs unlocked, so two threads may load the same root at once; the erase below leaves
  // one entry per root.
  VESK_TRY(edges, read_commit_edges(store, head));
  auto graph = std::make_shared<const CommitGraph>(std::move(edges));
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(cache, [&](const auto& e) { return e.first == head.edges; });
  cache.emplace_front(head.edges, graph);
  if (cache.size() > kCacheEntries) cache.pop_back();
  return graph;
}

}  // namespace vesk
