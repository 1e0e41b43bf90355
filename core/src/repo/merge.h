// Merging concurrent operation heads: when writers advanced the repository from the
// same state, opening it folds the heads into one merge operation (with a merge commit
// uniting the head commits' maps) and makes that the only head.
#pragma once

#include <span>

#include "codec/cid.h"
#include "store/blockstore.h"
#include "store/op_heads_store.h"
#include "util/error.h"

namespace vesk {

// REQUIRES: `heads` holds two or more operation Cids. Writes the merged view, the merge
// commit (when the heads have commits) and the merge operation, updates the op heads,
// and returns the merge operation's Cid.
[[nodiscard]] Result<Cid> merge_op_heads(Blockstore& store, OpHeadsStore& op_heads,
                                         std::span<const Cid> heads);

}  // namespace vesk
