// compact: drops the intermediate states of a repository's history older than one
// operation, `before`, and keeps the state at `before` and everything after it.
//
// The operations older than `before` (its ancestors) go, and one marker operation takes
// their place: it has no parents, holds the state at `before`, carries the extra key
// "vesk:compacted" ({"operations": count, "before": the replaced id}) and is the one
// entry the log shows for them. An earlier compaction's marker among them is replaced
// too, and the count includes what it stood for; a history whose only operation older
// than `before` is such a marker is compact already and is not rewritten. The commits
// older than the state at `before` go too: the commits that state names become roots
// (no parents), and every later commit, view and operation that names a rewritten
// object is rewritten to name the new one.
// Trees, nodes, edges and embeddings keep their Cids, so nothing of the kept states is
// written again.
//
// The compaction itself is recorded by one operation on top (author "vesk",
// description "compact: N operations before <id>"), whose view carries the map.
// Every operation id a caller held keeps resolving through the operation map
// (repo/op_map.h): a kept operation to its rewritten form, a dropped one to the marker,
// which `is_compaction_marker` recognises so a reader can say the state is gone. Then
// gc removes what no operation reaches and the store's storage is compacted
// (Blockstore::compact_storage).
//
// Thread rules: as gc (repo/gc.h): no other writer may move the heads meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/operation.h"
#include "vesk/repo/gc.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/store/blockstore.h"

namespace vesk {

inline constexpr char kCompactedKey[] = "vesk:compacted";

struct CompactRequest {
  Cid before;                    // an operation of the history of the base's head
  std::optional<uint64_t> time;  // of the recording operation, microseconds; absent: now
};

struct CompactReport {
  // `before` is not an operation of the base's history; nothing was written.
  bool not_in_history = false;
  std::optional<Cid> op_id;  // the new head; absent when nothing was older than `before`
  uint64_t operations_removed = 0;  // not counting an earlier compaction's marker
  uint64_t commits_removed = 0;
  GcReport gc;
  StorageCompaction storage;  // Blockstore::compact_storage
};

// Compacts the history of `base` (a handle at the only head) before `request.before`.
[[nodiscard]] Result<CompactReport> compact_history(const ReadonlyRepo& base,
                                                    const CompactRequest& request);

// Whether `op` is the marker a compaction left in place of the operations it dropped.
bool is_compaction_marker(const Operation& op);

// The marker at the start of the history of `from`, when that history was compacted:
// its id and operation. Reads every operation of the history.
[[nodiscard]] Result<std::optional<std::pair<Cid, Operation>>> compaction_marker(
    const Blockstore& store, const Cid& from);

}  // namespace vesk
