/*
 * Folds several op heads into one merge operation. merge_op_heads sorts the heads and loads each
 * one's operation, its view and its first head commit. It finds their lowest common ancestor
 * operation for the base view, then merges the views and the head commits' maps. It stores the
 * merged view and a new operation whose parents are the sorted heads. Last, it moves the op heads
 * to that operation, through the staging store when one is given.
 */
#include "repo/merge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "repo/commit_merge.h"
#include "repo/merge_fold.h"
#include "repo/store_encoded.h"
#include "repo/lca.h"
#include "repo/view_merge.h"
#include "vesk/objects/load.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"

namespace vesk {

std::string merge_description(std::span<const Cid> sorted_heads) {
  std::string text = "merge " + std::to_string(sorted_heads.size()) + " op-heads:";
  for (const Cid& head : sorted_heads) {
    text += ' ';
    text += head.to_text();
  }
  return text;
}

Result<Cid> merge_op_heads(Blockstore& store, OpHeadsStore& op_heads, std::span<const Cid> heads,
                           StagingBlockstore* staging) {
  if (heads.empty()) return fail(Error::repo(RepoCode::kNotInitialized));
  std::vector<Cid> sorted(heads.begin(), heads.end());
  // Sorting first makes the order of views and commits and the description the same whatever order
  // the heads arrive in.
  std::sort(sorted.begin(), sorted.end());

  std::vector<View> views;
  std::vector<std::optional<HeadCommit>> commits;
  uint64_t latest = 0;
  for (const Cid& head : sorted) {
    VESK_TRY(op, load_operation(store, head));
    VESK_TRY(view, load_view(store, op.view));
    std::optional<HeadCommit> commit;
    if (!view.heads.empty()) {
      VESK_TRY(loaded, load_commit(store, view.heads.front()));
      commit = HeadCommit{view.heads.front(), std::move(loaded), op.time, head};
    }
    latest = std::max(latest, op.time);
    views.push_back(std::move(view));
    commits.push_back(std::move(commit));
  }

  AncestorIndex ancestors(store);
  std::vector<std::vector<Cid>> groups;
  for (const Cid& head : sorted) groups.push_back({head});
  // Each head forms its own group, so the ancestor found is reachable from every head; of several
  // lowest ones, only the first supplies the base view.
  VESK_TRY(lowest, ancestors.lowest_common(groups));
  if (lowest.empty()) return fail(Error::repo(RepoCode::kNoCommonAncestor));
  VESK_TRY(ancestor_op, load_operation(store, lowest.front()));
  VESK_TRY(base, load_view(store, ancestor_op.view));

  View merged = merge_views(base, views);
  VESK_TRY(trees, merge_head_maps(store, ancestors, commits));
  if (trees) {
    VESK_TRY(merge_commit, write_merge_commit(store, commits, std::move(*trees)));
    // When no merge commit is written, the merged view keeps the heads that merge_views gave it.
    if (merge_commit) merged.heads = {*merge_commit};
  }
  VESK_TRY(view_cid, store_encoded(store, encode_view(merged)));

  Operation op;
  op.parents = sorted;
  op.view = view_cid;
  op.author = "vesk";
  // Saturates at the maximum instead of wrapping to 0, which would date the merge before its
  // parents.
  op.time = latest == std::numeric_limits<uint64_t>::max() ? latest : latest + 1;
  op.description = merge_description(sorted);
  VESK_TRY(op_cid, store_encoded(store, encode_operation(op)));

  if (staging) {
    VESK_CHECK(staging->flush_with_head(op_heads, op_cid, sorted));
  } else {
    VESK_CHECK(op_heads.update(op_cid, sorted));
  }
  return op_cid;
}

}  // namespace vesk
