// Merging the views of several operation heads against the view of their common
// ancestor (the base), field by field. Used by head resolution (merge.h). Pure
// functions: they load nothing and cannot fail; any thread.
#pragma once

#include <optional>
#include <span>

#include "vesk/objects/ref_target.h"
#include "vesk/objects/view.h"

namespace vesk {

// Largest multiplier applied to the base's ref terms when merging refs.
inline constexpr int64_t kMaxBaseRefMultiplier = 2'147'483'646;

// The merged target of one ref, from its base target and the head targets (nullptr:
// absent), n = heads.size() (no heads: the base's target):
// - every head present and all equal: the first head's target;
// - every head absent: absent;
// - otherwise each target counts as terms (a normal target t: t +1; a conflicted one:
//   +1 per add, -1 per remove); the heads' terms are added and the base's subtracted
//   min(n - 1, kMaxBaseRefMultiplier) times. Commits with a positive count are the adds,
//   those with a negative count the removes (each ascending, once). Nothing left:
//   absent; one add and no removes: a normal target; else a conflicted target.
std::optional<RefTarget> merge_ref_target(const RefTarget* base,
                                          std::span<const RefTarget* const> heads);

// The merged view (no heads: the base's fields). Fields:
// - heads: the union of the base's and every head view's heads, ascending, each once;
// - refs: merge_ref_target for every name of the base or any head, absent ones left out;
// - remote_refs, wc_commit: those of the first head view that has any, else the base's;
// - tombstones, extra: the base's, then each head view's in order, later entries
//   replacing earlier ones with the same node / key.
View merge_views(const View& base, std::span<const View> heads);

}  // namespace vesk
