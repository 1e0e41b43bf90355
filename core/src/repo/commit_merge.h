// The merge commit of several head commits: unites their node maps and their edge maps
// key by key, without reference to a common ancestor, and records the keys the heads
// disagree on. Used by head resolution (merge.h).
//
// Every function here stores what it builds (prolly chunks, an index set, the commit)
// with `put_trusted` before returning; a failure leaves only unreferenced blocks behind.
// Thread rules are the store's: any thread.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/change_id.h"
#include "vesk/objects/commit.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The key under which a merge commit's `extra` records its conflicts: a map with a
// "node" and / or an "edge" list (each present only when that map had conflicts) of
// {"key": 16-byte prolly key, "candidates": [links, ascending]} in ascending key order.
inline constexpr char kMergeConflictsKey[] = "_merge_conflicts";

// One head's commit as head resolution loaded it.
struct HeadCommit {
  Cid cid;
  Commit commit;
};

// A key the merged maps disagree on, and every distinct value they hold for it.
struct MapConflict {
  prolly::ProllyKey key;
  std::vector<Cid> candidates;  // ascending, at least two

  friend bool operator==(const MapConflict&, const MapConflict&) = default;
};

struct MergedMap {
  Cid root;
  std::vector<MapConflict> conflicts;  // ascending key order
};

// The union of the prolly maps rooted at `roots`: every key present in any of them,
// mapped to its value when all maps holding it agree, else to the greatest of their
// distinct values, with a conflict recorded. A key missing from some maps is kept. No
// roots give the empty tree. Fails with the chunk-loading errors of the inputs or the
// build's encode and store errors.
[[nodiscard]] Result<MergedMap> merge_maps(Blockstore& store, std::span<const Cid> roots);

// The change id of a merge commit: the first 16 bytes of BLAKE3-256 over the ASCII text
// "vesk/merge-change-id/v1" followed by the binary forms of `sorted_parents` in order.
ChangeId merge_change_id(std::span<const Cid> sorted_parents);

// Builds and stores the merge commit of the present entries of `heads` (in head order)
// and returns its Cid; nothing when no entry is present. The commit has:
// - parents: the heads' commit Cids ascending (a commit shared by two heads twice);
// - nodes, edges: merge_maps of the heads' maps; schema: that of the first sorted parent;
// - indexes: the link of the first head (in head order) whose nodes and edges roots are
//   the merged ones and which has one, else a full index build of the merged maps;
// - change_id: merge_change_id(parents); author "vesk"; message "vesk merge commit";
//   time: the parents' largest time plus one (saturating);
// - extra: kMergeConflictsKey when either map merge had conflicts, else nothing.
// Fails with the map merge, index build, encode or store errors.
[[nodiscard]] Result<std::optional<Cid>> merge_commits(
    Blockstore& store, std::span<const std::optional<HeadCommit>> heads);

}  // namespace vesk
