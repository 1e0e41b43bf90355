// Common ancestor in the operation graph: the operation that several operation heads
// all descend from and that no other such operation descends from. Head resolution
// (merge.h) takes its view as the base the head views are merged against.
//
// Operations are loaded from the block store as the walk reaches them; each is loaded
// at most once per call. Pure functions of the store's content; any thread.
#pragma once

#include <optional>
#include <set>
#include <span>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The ancestor set of `op`: `op` itself and every operation reachable from it through
// `parents` links. Fails with the first load error (a missing operation is the store's
// not-found error naming it, an undecodable one the codec error).
[[nodiscard]] Result<std::set<Cid>> operation_ancestors(const Blockstore& store, const Cid& op);

// The lowest common ancestor of `heads`: among the operations in every head's ancestor
// set, those that are not an ancestor of another such operation, and of these the one
// with the smallest Cid. An empty list gives nothing; a list of one gives that element
// without loading anything; heads that share no operation give nothing (not an error:
// the caller decides what that means). Fails with the first load error.
[[nodiscard]] Result<std::optional<Cid>> common_ancestor(const Blockstore& store,
                                                         std::span<const Cid> heads);

}  // namespace vesk
