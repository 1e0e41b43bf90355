// Building a commit's index set: in full from its node and edge maps, incrementally
// from the parent's index set for a commit that only adds new nodes, or derived from
// the parent's set for any other commit (update_index_set). All store every object
// they create with `put_trusted` and return the new IndexSet's Cid; a failure leaves
// only unreferenced blocks behind. All run on the calling thread.
#pragma once

#include <map>
#include <optional>

#include "index/derive.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// Reads every node and edge. A node block that is missing or does not decode fails with
// the index corruption error "IndexSet build: decode node at key <ProllyKey text>"
// naming the node's Cid; every other failure is returned unchanged. Among nodes of one
// label with equal values of one property, the largest node key wins that value's entry.
// Traced as the DEBUG span "build_index_set" (target "vesk::index").
[[nodiscard]] Result<Cid> build_index_set(Blockstore& store, const Cid& node_root,
                                          const Cid& edge_root);

// The index set of (node_root, edge_root) for a commit that the incremental append
// does not serve: derived from the parent's set and the differences of the maps
// (derive.h) when `parent` is given, else built in full; a derivation that fails for
// any reason falls back to the full build, whose result or error is returned. Either
// way the same set comes out as from `build_index_set` when the parent's set is a full
// build's, and the call is traced as the same span "build_index_set".
[[nodiscard]] Result<Cid> update_index_set(Blockstore& store,
                                           const std::optional<IndexedMaps>& parent,
                                           const Cid& node_root, const Cid& edge_root);

// REQUIRES: none of `added` is in the parent commit's node map (the commit pipeline
// checks). Reads only the added nodes and the trees of the labels and properties they
// touch; everything else is carried over by Cid. An added node that is missing or does
// not decode fails with the index corruption error "incremental_append_indexes: decode added node node(<id>)"
// Traced as the DEBUG span "incremental_append_indexes" with field "added_count".
[[nodiscard]] Result<Cid> incremental_append_indexes(Blockstore& store,
                                                     const Cid& parent_index_set,
                                                     const std::map<prolly::ProllyKey, Cid>& added);

}  // namespace vesk
