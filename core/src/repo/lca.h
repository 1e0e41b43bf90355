// Common ancestor in the operation graph: the operation that several operation heads
// all descend from and that no other such operation descends from. Head resolution
// (merge.h) takes its view as the base the head views are merged against.
//
// Operations are loaded from the block store as the walk reaches them; each is loaded
// at most once per call. Pure functions of the store's content; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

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

// Ancestor questions over one store, remembering the parents of every operation loaded,
// so that several questions about one history load each operation once. Not
// thread-safe: one per caller.
//
// `lowest_common` walks down from the groups in order of generation (an operation's
// distance from the root: one more than its parents' greatest) and stops where every
// group has met, so its cost follows the operations above the common ancestors, not the
// length of the history. Generations are a function of an operation's Cid alone (its
// content fixes its ancestry), so a process-wide cache keeps them across calls and
// stores; only operations never seen before are walked to their ancestors once.
class AncestorIndex {
 public:
  explicit AncestorIndex(const Blockstore& store) : store_(store) {}

  // Every operation reachable from any of `ops` through `parents`, `ops` included.
  [[nodiscard]] Result<std::set<Cid>> ancestors(std::span<const Cid> ops);

  // The lowest operations that every group reaches: those in the ancestor set of every
  // group that are not an ancestor of another such operation, ascending. Empty when the
  // groups share nothing (or no group is given).
  [[nodiscard]] Result<std::vector<Cid>> lowest_common(std::span<const std::vector<Cid>> groups);

  // The generation of `op`: 0 for an operation without parents, else one more than the
  // greatest of its parents'.
  [[nodiscard]] Result<uint64_t> generation(const Cid& op);

 private:
  Result<const std::vector<Cid>*> parents_of(const Cid& cid);
  // The exact answer from whole ancestor sets, for more groups than the walk tracks.
  Result<std::vector<Cid>> lowest_common_by_sets(std::span<const std::vector<Cid>> groups);

  const Blockstore& store_;
  std::map<Cid, std::vector<Cid>> parents_;
};

}  // namespace vesk
