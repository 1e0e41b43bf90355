// Graph reads of a repository handle's head commit: nodes by id with the models they
// have embeddings under, filtered listing, the edges of a node and its neighbours.
//
// Every read here treats an edge whose source or target is absent from the node map
// (left behind by a node removal that kept its edges, or by another writer) as if it
// did not exist: it is never returned and never followed. Only `incident_edges`, which
// serves removals, sees them all.
//
// All functions only read immutable blocks through the handle's store; any number may
// run at once on any threads, also alongside commits. Results are independent copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/chunk_cache_handle.h"

namespace vesk {

// One node with the names of the models it has an embedding under (ascending, each once).
struct NodeRecord {
  Node node;
  std::vector<std::string> embedding_models;
};

// out[i] is the record of ids[i], or nothing when that node is absent (or the handle
// has no commit). Without `chunks` the node map is descended once for all ids; with
// it, every chunk of the node map and of the embedding sidecar is read through that
// cache (REQUIRES: a cache of the handle's own block store), which makes repeated point
// reads cheap.
[[nodiscard]] Result<std::vector<std::optional<NodeRecord>>> get_node_records(
    const ReadonlyRepo& repo, std::span<const StableId> ids,
    prolly::SharedChunkCache* chunks = nullptr);

// What `list_nodes` selects: nodes of type `ntype` (any type when unset) whose property
// `name` equals `value` (filter equality of the structured query) for every pair of
// `where`; at most `limit` of them when set.
struct NodeFilter {
  std::optional<std::string> ntype;
  std::vector<std::pair<std::string, Value>> where;
  std::optional<uint64_t> limit;
};

// The selected nodes in ascending id order. With a type and an index set the label
// index serves the walk (cost follows the nodes of that type), and a `where` value that
// no node of the type carries answers empty from the property index at once; otherwise
// the node map is scanned. A handle without a commit gives an empty list.
[[nodiscard]] Result<std::vector<Node>> list_nodes(const ReadonlyRepo& repo,
                                                   const NodeFilter& filter);

// Every edge at `node` in `direction` (of type `etype` when set), whether or not its
// other end exists: outgoing ones first, in adjacency-bucket order, then incoming ones;
// with kBoth a self-loop is listed once, as outgoing. Read from the adjacency indexes,
// or from the edge map when the head commit has no index set.
[[nodiscard]] Result<std::vector<Edge>> incident_edges(const ReadonlyRepo& repo,
                                                       const StableId& node,
                                                       EdgeDirection direction,
                                                       const std::optional<std::string>& etype);

// The Cid of the edge `id` in the head commit's edge map; nothing when absent (or
// without a commit).
[[nodiscard]] Result<std::optional<Cid>> edge_cid(const ReadonlyRepo& repo, const StableId& id);

// incident_edges restricted to edges whose both ends exist; empty when `node` is absent.
[[nodiscard]] Result<std::vector<Edge>> node_edges(const ReadonlyRepo& repo,
                                                   const StableId& node,
                                                   EdgeDirection direction,
                                                   const std::optional<std::string>& etype);

// The nodes reached from `node` within `depth` steps along node_edges (the far end of
// each edge), nearest first, each once; within one step in the order the edges are
// met. `node` itself is never listed; depth 0 gives an empty list.
[[nodiscard]] Result<std::vector<Node>> neighbors(const ReadonlyRepo& repo, const StableId& node,
                                                  EdgeDirection direction,
                                                  const std::optional<std::string>& etype,
                                                  uint64_t depth);

}  // namespace vesk
