// Head resolution: when writers advanced the repository from the same state, the
// op-heads store holds several operations. Opening the repository folds them into one
// merge operation, whose view merges the head views against their common ancestor's
// view (view_merge.h) and names a merge commit of the head commits' maps merged against
// their common history (merge_fold.h), and makes that operation the only head.
//
// Takes no lock of its own: two callers resolving the same heads at once may each write
// a merge operation; the op-heads store's update rule decides what remains, and a later
// open merges that. Any thread.
#pragma once

#include <span>
#include <string>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {

// The description of the merge operation of `sorted_heads`: "merge " + their number +
// " op-heads: " + their text forms joined by single spaces.
std::string merge_description(std::span<const Cid> sorted_heads);

// Merges `heads` (meant for two or more; their order does not matter) into one merge
// operation and returns its Cid. In order:
// 1. sorts the heads ascending; loads each head's operation, its view and, when the view
//    has heads, the commit its first head names;
// 2. finds the heads' common ancestor (lca.h), failing with the repository error
//    "op-DAG has no common ancestor across the current heads" when there is none, and
//    loads its view as the base;
// 3. merges the views, and the maps of the head commits (merge_fold.h) into a merge
//    commit (commit_merge.h) which, when made, becomes the merged view's only head;
// 4. stores the merged view and the merge operation (author "vesk", time one more than
//    the latest head operation's, merge_description, parents the sorted heads) with
//    put_trusted;
// 5. updates the op heads: the merge operation replaces every former head; with
//    `staging` (the store that `store` is, collecting the writes), its blocks are
//    written together with the head move (StagingBlockstore::flush_with_head).
// Any load, merge, encode or store failure is returned unchanged; blocks stored before
// it stay unreferenced and the op heads are untouched. No heads at all give the
// not-initialised repository error.
[[nodiscard]] Result<Cid> merge_op_heads(Blockstore& store, OpHeadsStore& op_heads,
                                         std::span<const Cid> heads,
                                         StagingBlockstore* staging = nullptr);

}  // namespace vesk
