/*
 * Answers graph reads against a ReadonlyRepo's head commit: node records, filtered node lists,
 * incident edges and neighbourhoods. Without a head commit every read returns empty. Nodes and
 * edges are found in the commit's prolly maps under node_key. When the commit has an index set,
 * list_nodes walks only the type's label tree and incident_edges reads adjacency buckets;
 * otherwise both scan the whole map. node_edges drops edges whose far end is absent from the node
 * map, and neighbors expands through node_edges breadth first.
 */
#include "vesk/repo/graph_reads.h"

#include <algorithm>
#include <unordered_set>

#include "index/index_set.h"
#include "index/keys.h"
#include "vesk/index/query.h"
#include "index/reads.h"
#include "vesk/objects/load.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"

namespace vesk {
namespace {

bool matches(const Node& node, const NodeFilter& f) {
  // Every "where" clause must hold under filter_equal; a property the node lacks fails the match.
  if (f.ntype && node.ntype != *f.ntype) return false;
  for (const auto& [name, value] : f.where) {
    auto it = node.props.find(name);
    if (it == node.props.end() || !filter_equal(it->second, value)) return false;
  }
  return true;
}

bool wanted(const std::optional<std::string>& etype, const std::string& label) {
  // No etype accepts every label.
  return !etype || *etype == label;
}

// Which of `ids` the head commit's node map holds (all false without a commit).
Result<std::vector<bool>> present(const ReadonlyRepo& repo, std::span<const StableId> ids) {
  std::vector<bool> out(ids.size(), false);
  const Commit* head = repo.head_commit().get();
  if (!head || ids.empty()) return out;
  std::vector<prolly::ProllyKey> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(node_key(id));
  // The results come back aligned with `keys`, so index i answers ids[i].
  VESK_TRY(cids, prolly::lookup_unordered(*repo.blockstore(), head->nodes, keys));
  for (size_t i = 0; i < ids.size(); ++i) out[i] = cids[i].has_value();
  return out;
}

// incident_edges for a head commit without an index set: one walk of the edge map.
Result<std::vector<Edge>> scan_edges(const Blockstore& store, const Commit& head,
                                     const StableId& node, EdgeDirection direction,
                                     const std::optional<std::string>& etype) {
  std::vector<Edge> out, in;
  VESK_TRY(cursor, prolly::Cursor::open(store, head.edges));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(edge, load_edge(store, item->second));
    if (!wanted(etype, edge.etype)) continue;
    // A self-loop matches is_out first, so the scan lists it once even when both directions are
    // wanted.
    bool is_out = direction != EdgeDirection::kIn && edge.src == node;
    bool is_in = direction != EdgeDirection::kOut && edge.dst == node;
    if (is_out) {
      out.push_back(std::move(edge));
    } else if (is_in) {
      in.push_back(std::move(edge));
    }
  }
  // Outgoing edges come before incoming ones, in the same order as the indexed path.
  std::move(in.begin(), in.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Result<std::vector<std::optional<NodeRecord>>> get_node_records(
    const ReadonlyRepo& repo, std::span<const StableId> ids, prolly::SharedChunkCache* chunks) {
  // An id with no node in the head stays nullopt in its slot.
  std::vector<std::optional<NodeRecord>> out(ids.size());
  const Commit* head = repo.head_commit().get();
  if (!head || ids.empty()) return out;
  const Blockstore& store = *repo.blockstore();
  std::vector<std::optional<Cid>> cids;
  // With a shared chunk cache, each id is looked up on its own through the cache; without one, a
  // single batched lookup is used.
  if (chunks) {
    cids.reserve(ids.size());
    for (const auto& id : ids) {
      VESK_TRY(cid, prolly::lookup_cached(store, head->nodes, node_key(id), *chunks));
      cids.push_back(cid);
    }
  } else {
    std::vector<prolly::ProllyKey> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(node_key(id));
    VESK_TRY(found, prolly::lookup_unordered(store, head->nodes, keys));
    cids = std::move(found);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!cids[i]) continue;
    VESK_TRY(node, load_node(store, *cids[i]));
    std::vector<std::string> models;
    // The cached path looks up the bucket and reads its model names directly. Without a cache, or
    // without a sidecar, embedding_models is used instead.
    if (chunks && head->embeddings) {
      VESK_TRY(bucket, prolly::lookup_cached(store, *head->embeddings,
                                             embedding_key(*cids[i]), *chunks));
      if (bucket) {
        VESK_TRY(names, bucket_models(store, *bucket));
        models = std::move(names);
      }
    } else {
      VESK_TRY(names, embedding_models(store, head->embeddings, *cids[i]));
      models = std::move(names);
    }
    out[i] = NodeRecord{std::move(node), std::move(models)};
  }
  return out;
}

Result<std::vector<Node>> list_nodes(const ReadonlyRepo& repo, const NodeFilter& filter) {
  std::vector<Node> out;
  const Commit* head = repo.head_commit().get();
  if (!head) return out;
  const Blockstore& store = *repo.blockstore();
  auto full = [&] { return filter.limit && out.size() >= *filter.limit; };
  // A zero limit returns before the index set is loaded.
  if (filter.limit && *filter.limit == 0) return out;

  std::optional<IndexSet> set;
  // The index is used only with a type filter.
  if (head->indexes && filter.ntype) {
    VESK_TRY(s, load_index_set(store, *head->indexes));
    set = std::move(s);
  }
  Cid root = head->nodes;
  if (set) {
    auto tree = label_tree(*set, *filter.ntype);
    // No label tree for the type means no node has that type.
    if (!tree) return out;
    // The property index holds one node per distinct value: it cannot list the
    // matches, but it tells at once when a value does not occur under the type.
    for (const auto& [name, value] : filter.where) {
      VESK_TRY(hit, node_for_property(store, *set, *filter.ntype, name, value));
      if (!hit) return out;
    }
    // The label tree narrows the walk to the type, and matches() still checks the "where" clauses.
    root = *tree;
  }
  VESK_TRY(cursor, prolly::Cursor::open(store, root));
  while (!full()) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    if (matches(node, filter)) out.push_back(std::move(node));
  }
  return out;
}

Result<std::vector<Edge>> incident_edges(const ReadonlyRepo& repo, const StableId& node,
                                         EdgeDirection direction,
                                         const std::optional<std::string>& etype) {
  std::vector<Edge> out;
  const Commit* head = repo.head_commit().get();
  if (!head) return out;
  const Blockstore& store = *repo.blockstore();
  // Without an index set, the edge map is scanned in full.
  if (!head->indexes) return scan_edges(store, *head, node, direction, etype);
  VESK_TRY(set, load_index_set(store, *head->indexes));
  if (direction != EdgeDirection::kIn) {
    VESK_TRY(entries, outgoing_edges(store, set, node));
    for (const auto& e : entries) {
      if (!wanted(etype, e.label)) continue;
      VESK_TRY(edge, load_edge(store, e.edge));
      out.push_back(std::move(edge));
    }
  }
  if (direction != EdgeDirection::kOut) {
    VESK_TRY(entries, incoming_edges(store, set, node));
    for (const auto& e : entries) {
      if (!wanted(etype, e.label)) continue;
      // A self-loop is in both buckets; with both directions it is listed once.
      if (direction == EdgeDirection::kBoth && e.src == node_key(node)) continue;
      VESK_TRY(edge, load_edge(store, e.edge));
      out.push_back(std::move(edge));
    }
  }
  return out;
}

Result<std::optional<Cid>> edge_cid(const ReadonlyRepo& repo, const StableId& id) {
  const Commit* head = repo.head_commit().get();
  if (!head) return std::optional<Cid>();
  // Edges are keyed in the edge map by node_key of the edge's own id.
  return prolly::lookup(*repo.blockstore(), head->edges, node_key(id));
}

Result<std::vector<Edge>> node_edges(const ReadonlyRepo& repo, const StableId& node,
                                     EdgeDirection direction,
                                     const std::optional<std::string>& etype) {
  VESK_TRY(self, present(repo, std::span<const StableId>(&node, 1)));
  // An absent node has no edges, even if stored edges still name it.
  if (!self[0]) return std::vector<Edge>();
  VESK_TRY(edges, incident_edges(repo, node, direction, etype));
  std::vector<StableId> far;
  far.reserve(edges.size());
  // For a self-loop, the far end is the node itself.
  for (const auto& e : edges) far.push_back(e.src == node ? e.dst : e.src);
  VESK_TRY(there, present(repo, far));
  std::vector<Edge> out;
  out.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i)
    if (there[i]) out.push_back(std::move(edges[i]));
  return out;
}

Result<std::vector<Node>> neighbors(const ReadonlyRepo& repo, const StableId& node,
                                    EdgeDirection direction,
                                    const std::optional<std::string>& etype, uint64_t depth) {
  std::vector<StableId> order;
  // Seeding seen with the start node keeps it out of the result.
  std::unordered_set<StableId, StableIdHash> seen{node};
  std::vector<StableId> frontier{node};
  // Depth 0 returns nothing and depth 1 returns the direct neighbours. With edges A–B and B–C,
  // starting at A with depth 2 gives [B, C].
  for (uint64_t step = 0; step < depth && !frontier.empty(); ++step) {
    std::vector<StableId> next;
    for (const auto& u : frontier) {
      VESK_TRY(edges, node_edges(repo, u, direction, etype));
      for (const auto& e : edges) {
        // The far end: for an outgoing edge its target, for an incoming one its source.
        const StableId& v = e.src == u ? e.dst : e.src;
        if (seen.insert(v).second) next.push_back(v);
      }
    }
    // `order` is breadth-first: every node at distance 1, then every node at distance 2, and so
    // on.
    order.insert(order.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  VESK_TRY(nodes, repo.get_nodes(order));
  std::vector<Node> out;
  out.reserve(nodes.size());
  // Ids that get_nodes finds no node for are dropped.
  for (auto& n : nodes)
    if (n) out.push_back(std::move(*n));
  return out;
}

}  // namespace vesk
