// Deriving a commit's dense index from the index of another commit (typically its
// parent) instead of scanning every node: only the nodes whose version or embeddings
// differ between the two commits are read, found through the diffs of the two node
// maps and of the two embedding sidecars; segments of the old index that no changed
// row falls in are shared, not copied.
//
// The result is exactly what build_vector_index gives for the new commit: the same
// rows in the same (node key) order, the same dimension, the same values and layout.
// Whenever that cannot be guaranteed cheaply the derivation declines and the caller
// builds afresh:
// - the old index has no origin to derive from (a node whose id is not its key);
// - the diff is large: more changed nodes than an eighth of the old commit's nodes
//   (at least 64 are always allowed), where a full build costs about the same;
// - the node whose embedding fixed the dimension changes or goes, or a changed node
//   before it in key order gains an embedding for the model (the dimension could move);
// - the dimension is not fixed yet and a changed node brings an embedding for the model;
// - a changed node, its embedding bucket or a tree chunk fails to load or decode, or a
//   changed node's embedding has the wrong size: a full build raises that error, and
//   must raise it on every retrieval;
// - a segment of the old index that is read in place (vector_index.h) and holds a
//   change cannot be read whole (its record is missing or damaged).
// Unchanged segments read in place are shared as they are; the result then reads them
// from the same store.
// Errors therefore never come out of a derivation.
//
// Thread rules: pure; reads immutable blocks through the store and the (immutable)
// old index and origin.
#pragma once

#include <optional>

#include "vesk/codec/cid.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// What a derivation starts from: an index built or derived for the commit with node map
// `nodes` and embedding sidecar `embeddings`, and the origin its making left.
struct DerivationBase {
  const VectorIndex& index;
  const VectorIndexOrigin& origin;
  const Cid& nodes;
  const std::optional<Cid>& embeddings;
};

struct DerivedVectorIndex {
  VectorIndex index;
  VectorIndexOrigin origin;
};

// The index of `head` for base.index.model, derived from `base`, or nothing when the
// derivation declines (see above).
std::optional<DerivedVectorIndex> derive_vector_index(const Blockstore& store,
                                                      const DerivationBase& base,
                                                      const Commit& head);

}  // namespace vesk
