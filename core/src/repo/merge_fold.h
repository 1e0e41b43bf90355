// The maps of several head operations merged against their common history: the heads
// are folded one at a time, oldest first (operation time, then Cid), each step a
// three-way merge (map_merge.h, embedding_merge.h) of what is folded so far and the next
// head against their base. The base of a step is the commit of the lowest operation that
// both sides reach; when there are several such operations (histories that merged each
// other's heads crosswise), the merge of their commits, found the same way; when it
// names no commit, the step unites the maps (commit_merge.h's merge_maps).
//
// Folding oldest first makes the later head the winner of every conflict of a step, so
// a key written differently ends with the latest head's write, except that a value
// survives a removal. Each conflicting key is recorded once with every head's value.
//
// Stores what it builds with `put_trusted`; a failure leaves only unreferenced blocks.
// Thread rules are the store's: any thread.
#pragma once

#include <optional>
#include <span>

#include "repo/commit_merge.h"
#include "repo/lca.h"

namespace vesk {

// The merged maps of the present entries of `heads` (given in head order: ascending
// operation Cid, each with its operation's time and Cid), with the record of their
// conflicts; nothing when no entry is present. `ancestors` answers the common-history
// questions and keeps what it loads for the caller. Fails with any loading, decoding,
// merging or store error.
[[nodiscard]] Result<std::optional<MergedTrees>> merge_head_maps(
    Blockstore& store, AncestorIndex& ancestors, std::span<const std::optional<HeadCommit>> heads);

}  // namespace vesk
