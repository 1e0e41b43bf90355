// The read operations of an index set and of a commit's embedding sidecar. All only
// read immutable blocks through the store and may run on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_set.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/index/buckets.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The root of the label tree (node key -> node Cid) of `label`, or nothing when no node
// has that label. Walk it with prolly::Cursor for ascending node key order.
std::optional<Cid> label_tree(const IndexSet& set, std::string_view label);

// The node Cid the property tree of (label, name) holds under the value key of
// `value`, or nothing. The caller must load the node and confirm the value (a value key
// is a truncated digest). Fails with the encode error of an unencodable value and with
// the tree's loading errors.
[[nodiscard]] Result<std::optional<Cid>> node_for_property(const Blockstore& store,
                                                           const IndexSet& set,
                                                           std::string_view label,
                                                           std::string_view name,
                                                           const Value& value);

// The entries of a node's outgoing (incoming) adjacency bucket in stored order; empty
// when the set has no such index or the node has no bucket.
[[nodiscard]] Result<std::vector<AdjacencyEntry>> outgoing_edges(const Blockstore& store,
                                                                 const IndexSet& set,
                                                                 const StableId& node);
[[nodiscard]] Result<std::vector<IncomingAdjacencyEntry>> incoming_edges(const Blockstore& store,
                                                                         const IndexSet& set,
                                                                         const StableId& node);

// The embedding stored for `model` with the node version `node_cid` in the sidecar
// tree rooted at `sidecar` (a commit's `embeddings` link; nothing means no sidecar), or
// nothing when there is none. Fails when the tree or the bucket cannot be loaded.
[[nodiscard]] Result<std::optional<Embedding>> embedding_for(const Blockstore& store,
                                                             const std::optional<Cid>& sidecar,
                                                             const Cid& node_cid,
                                                             std::string_view model);
// The model names of the embeddings stored with the node version `node_cid` in the
// sidecar tree rooted at `sidecar` (nothing means no sidecar), ascending, each once.
// Fails when the tree or the bucket cannot be loaded.
[[nodiscard]] Result<std::vector<std::string>> embedding_models(const Blockstore& store,
                                                                const std::optional<Cid>& sidecar,
                                                                const Cid& node_cid);
// The model names of the embedding bucket `bucket`, ascending, each once. Fails when
// the bucket cannot be loaded.
[[nodiscard]] Result<std::vector<std::string>> bucket_models(const Blockstore& store,
                                                             const Cid& bucket);
// The embedding for `model` in the embedding bucket `bucket` (one found in a sidecar),
// or nothing when the bucket has none. Fails when the bucket cannot be loaded.
[[nodiscard]] Result<std::optional<Embedding>> embedding_in_bucket(const Blockstore& store,
                                                                   const Cid& bucket,
                                                                   std::string_view model);

}  // namespace vesk
