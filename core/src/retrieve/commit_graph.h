// CommitGraph: the edges of one commit as the retrieval's graph provider, and the
// communities of that graph as its community provider, so personalised PageRank and
// community expansion work on any repository that has edges.
//
// Edges are read from the commit's edge map. An edge's weight is its "weight" property
// when that is a finite, non-negative number (integer or float), else 1.0.
//
// Communities come from label propagation over the undirected, weighted graph: every
// node starts in its own community; nodes are visited in ascending id order, each one
// joins the community with the largest summed edge weight among its neighbours (ties:
// the smaller community number; a node keeps its own when that is among the best);
// rounds repeat until nothing changes or 20 rounds have run. Community numbers are the
// index (in ascending id order) of the node that names them; members come in ascending
// id order. Deterministic for a given edge set.
//
// `commit_graph` derives the graph of a commit once and keeps it in a small process-wide
// cache keyed by the root of the edge map: equal roots mean equal edge sets, so an entry
// is never stale, whichever repository it came from. At most 2 graphs are kept (least
// recently used evicted).
//
// Thread-safe: a CommitGraph is immutable once made (communities are computed at most
// once, on first use, under a once-flag); the cache has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/providers.h"
#include "vesk/store/blockstore.h"
#include "vesk/codec/error.h"

namespace vesk {

class CommitGraph final : public GraphProvider, public CommunityProvider {
 public:
  explicit CommitGraph(std::vector<GraphEdge> edges) : edges_(std::move(edges)) {}

  size_t edge_count_hint() const override { return edges_.size(); }
  void visit_edges(const std::function<bool(const GraphEdge&)>& visit) const override;

  std::optional<uint32_t> community_of(const StableId& node) const override;
  std::vector<StableId> members(uint32_t community) const override;

  const std::vector<GraphEdge>& edges() const { return edges_; }

 private:
  struct Communities {
    std::vector<StableId> ids;        // every edge endpoint, ascending
    std::vector<uint32_t> label;      // per id: its community number
    std::vector<uint32_t> offsets;    // per community number: start in `member_ids`
    std::vector<StableId> member_ids; // grouped by community, ascending within
  };
  const Communities& communities() const;

  std::vector<GraphEdge> edges_;  // in edge-map order
  mutable std::once_flag once_;
  mutable Communities communities_;
};

// The graph of `head`: from the cache when its edge-map root was seen recently, else read
// from its edge map and stored. Errors are those of loading the edges and tree chunks.
[[nodiscard]] Result<std::shared_ptr<const CommitGraph>> commit_graph(const Blockstore& store,
                                                                      const Commit& head);

}  // namespace vesk
