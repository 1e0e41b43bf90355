// The merge commit of several head commits: made from their merged maps (merged
// against their common history by merge_fold.h, or united here when they share no
// commit), with the record of the keys the heads changed differently. Used by head
// resolution (merge.h).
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
#include "vesk/codec/value.h"
#include "vesk/objects/change_id.h"
#include "vesk/objects/commit.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The key under which a merge commit's `extra` records its conflicts: a map with a
// "node", an "edge" and / or an "embedding" list (each present only when that map had
// conflicts) in ascending key order. Each entry is {"key": 16-byte prolly key,
// "candidates": [the distinct values, links, ascending]}; a merge against a common
// history adds "chosen" (the kept link, or null for a removal) and "sides" (every
// head's value, a link or null, in head order), and an "embedding" entry adds "model"
// (text) and, when the node version is in the merged node map, "node" (the node's
// 16-byte id); its values are the node version's embedding buckets.
inline constexpr char kMergeConflictsKey[] = "_merge_conflicts";

// One head's commit as head resolution loaded it, with the head operation's time and
// Cid, which order the heads for "the later write wins".
struct HeadCommit {
  Cid cid;
  Commit commit;
  uint64_t op_time = 0;
  Cid op_id;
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

// The merged maps of a merge commit and the conflicts to record under
// kMergeConflictsKey (empty when there are none).
struct MergedTrees {
  Cid nodes, edges;
  std::optional<Cid> embeddings;  // absent when no head has a sidecar
  Value::Map conflicts;
};

// The union (merge_maps) of the node maps, the edge maps and the embedding sidecars of
// the present entries of `heads`: the merge of heads that share no commit. REQUIRES: at
// least one present entry.
[[nodiscard]] Result<MergedTrees> unite_heads(Blockstore& store,
                                              std::span<const std::optional<HeadCommit>> heads);

// The change id of a merge commit: the first 16 bytes of BLAKE3-256 over the ASCII text
// "vesk/merge-change-id/v1" followed by the binary forms of `sorted_parents` in order.
ChangeId merge_change_id(std::span<const Cid> sorted_parents);

// Builds and stores the merge commit of the present entries of `heads` (in head order)
// with the maps `trees`, and returns its Cid; nothing when no entry is present. The
// commit has:
// - parents: the heads' commit Cids ascending (a commit shared by two heads twice);
// - nodes, edges, embeddings: those of `trees`; schema: that of the first sorted parent;
// - indexes: the link of the first head (in head order) whose nodes and edges roots are
//   the merged ones and which has one, else derived from the first head's index set
//   that there is by the change of the maps (update_index_set), else a full build;
// - change_id: merge_change_id(parents); author "vesk"; message "vesk merge commit";
//   time: the parents' largest time plus one (saturating);
// - extra: kMergeConflictsKey with `trees.conflicts` when there are any, else nothing.
// Fails with the index build, encode or store errors.
[[nodiscard]] Result<std::optional<Cid>> write_merge_commit(
    Blockstore& store, std::span<const std::optional<HeadCommit>> heads, MergedTrees trees);

}  // namespace vesk
