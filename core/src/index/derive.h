// Deriving a commit's index set from its parent's instead of building it in full: the
// node maps and the edge maps of parent and child are diffed, and only what the
// differences touch is read and rewritten: the old and new versions of changed nodes
// and edges, the label and property trees of their labels and properties, the
// adjacency buckets of their endpoints. Cost follows the change, not the repository.
//
// The result indexes exactly the new maps: every read (nodes of a label, the existence
// of a property value, the edges of a node) answers as a full build would. When the
// parent's index set is itself what a full build of the parent's maps gives, the
// derived one is byte for byte a full build's, property winners included (among nodes
// of one label with equal values, the largest node key holds the entry; when it goes,
// the next largest takes over, found through ValueHolders).
#pragma once

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The parent side of a derivation: a commit's index set and the maps it indexes.
struct IndexedMaps {
  Cid index_set;
  Cid nodes;
  Cid edges;
};

// The Cid of the index set of (new_nodes, new_edges), derived from `parent` and stored
// with `put_trusted`, like everything it writes. Fails with any loading, decoding or
// store error it meets, and with a decode error when the parent's set does not fit its
// maps (an entry it should hold is missing) or carries fields of its own (`extra`):
// the caller then builds in full, which gives the authoritative result or error.
// Runs on the calling thread; shares only the store and the holders cache.
[[nodiscard]] Result<Cid> derive_index_set(Blockstore& store, const IndexedMaps& parent,
                                           const Cid& new_nodes, const Cid& new_edges);

}  // namespace vesk
