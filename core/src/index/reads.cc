/*
 * Reads single entries of an index set and of an embedding sidecar with point lookups in prolly
 * trees. Label and property roots come from the set's maps. Adjacency buckets are found under a
 * node's key, and embedding buckets under a key derived from the node version's Cid. Absent
 * indexes, trees or entries read as empty results, not errors.
 */
#include "index/reads.h"

#include "index/keys.h"
#include "prolly/lookup.h"

namespace vesk {

std::optional<Cid> label_tree(const IndexSet& set, std::string_view label) {
  auto it = set.nodes_by_label.find(std::string(label));
  if (it == set.nodes_by_label.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<Cid>> node_for_property(const Blockstore& store, const IndexSet& set,
                                             std::string_view label, std::string_view name,
                                             const Value& value) {
  auto by_label = set.nodes_by_prop.find(std::string(label));
  // A label or property name that was never indexed yields nothing. The value key is computed only
  // once a tree exists, so an unencodable value fails only when there is a tree to look in.
  if (by_label == set.nodes_by_prop.end()) return std::optional<Cid>();
  auto tree = by_label->second.find(std::string(name));
  if (tree == by_label->second.end()) return std::optional<Cid>();
  VESK_TRY(key, value_key(value));
  return prolly::lookup(store, tree->second, key);
}

Result<std::vector<AdjacencyEntry>> outgoing_edges(const Blockstore& store, const IndexSet& set,
                                                   const StableId& node) {
  if (!set.outgoing) return std::vector<AdjacencyEntry>();
  // The adjacency tree maps node key to bucket Cid, so a node with no edges in this direction has
  // no entry and gets an empty list.
  VESK_TRY(bucket, prolly::lookup(store, *set.outgoing, node_key(node)));
  if (!bucket) return std::vector<AdjacencyEntry>();
  VESK_TRY(b, load_adjacency_bucket(store, *bucket));
  return std::move(b.edges);
}

Result<std::vector<IncomingAdjacencyEntry>> incoming_edges(const Blockstore& store,
                                                           const IndexSet& set,
                                                           const StableId& node) {
  if (!set.incoming) return std::vector<IncomingAdjacencyEntry>();
  VESK_TRY(bucket, prolly::lookup(store, *set.incoming, node_key(node)));
  if (!bucket) return std::vector<IncomingAdjacencyEntry>();
  VESK_TRY(b, load_incoming_adjacency_bucket(store, *bucket));
  return std::move(b.edges);
}

Result<std::optional<Embedding>> embedding_for(const Blockstore& store,
                                               const std::optional<Cid>& sidecar,
                                               const Cid& node_cid, std::string_view model) {
  if (!sidecar) return std::optional<Embedding>();
  // The key hashes the node Cid, not its StableId, so a bucket belongs to one version of a node.
  VESK_TRY(bucket, prolly::lookup(store, *sidecar, embedding_key(node_cid)));
  if (!bucket) return std::optional<Embedding>();
  return embedding_in_bucket(store, *bucket, model);
}

Result<std::vector<std::string>> embedding_models(const Blockstore& store,
                                                  const std::optional<Cid>& sidecar,
                                                  const Cid& node_cid) {
  std::vector<std::string> out;
  if (!sidecar) return out;
  VESK_TRY(bucket, prolly::lookup(store, *sidecar, embedding_key(node_cid)));
  if (!bucket) return out;
  return bucket_models(store, *bucket);
}

Result<std::vector<std::string>> bucket_models(const Blockstore& store, const Cid& bucket) {
  std::vector<std::string> out;
  // Names are moved out of the local bucket copy. Comparing with the last name kept drops
  // neighbouring repeats, so ["a","a","b"] yields ["a","b"].
  VESK_TRY(b, load_embedding_bucket(store, bucket));
  // Stored sorted by model; equal names may repeat.
  for (auto& e : b.entries)
    if (out.empty() || out.back() != e.model) out.push_back(std::move(e.model));
  return out;
}

Result<std::optional<Embedding>> embedding_in_bucket(const Blockstore& store, const Cid& bucket,
                                                     std::string_view model) {
  VESK_TRY(b, load_embedding_bucket(store, bucket));
  // When a model repeats, the first entry in stored order is returned.
  for (auto& e : b.entries)
    if (e.model == model) return std::optional<Embedding>(std::move(e.embedding));
  return std::optional<Embedding>();
}

}  // namespace vesk
