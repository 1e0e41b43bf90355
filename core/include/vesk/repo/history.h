// History reads over a repository's operations: the log of every operation a handle's
// operation descends from, the operation current at a given time, the difference of two
// commits' node and edge maps, and the versions one node went through.
//
// Everything here only reads: stores are asked with `get`, nothing is written. Loading
// failures (a missing block: the store's not-found error; a block that does not decode:
// the codec error) are returned unchanged. Thread rules: those of the store's `get`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/prolly/chunk_cache_handle.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// One operation of the log.
struct LogEntry {
  Cid op_id;
  Operation operation;
  std::optional<Cid> head_commit;  // the first head of the operation's view
  // The message of the commit the operation made, i.e. when its head commit is the head
  // commit of none of its parents. Nothing for an operation that made no commit (the
  // root, a merge of heads that already shared their commit).
  std::optional<std::string> message;
};

// Every operation reachable from `from` through parent links, each once, newest first:
// an operation always comes before its parents; among operations that are ready at the
// same point the later time comes first, then the smaller Cid. `limit` keeps only the
// first entries. The whole graph of operations is read to order it; views and commits
// only for the entries returned.
[[nodiscard]] Result<std::vector<LogEntry>> operation_log(const Blockstore& store, const Cid& from,
                                                          std::optional<size_t> limit = {});

// The newest operation of the log of `from` whose time is at or before `time`
// (microseconds): the one with the greatest time, the earliest in log order among equal
// times. Nothing when every operation is later.
[[nodiscard]] Result<std::optional<Cid>> operation_at_time(const Blockstore& store,
                                                           const Cid& from, uint64_t time);

// Ids of the entries that differ between two versions of a map, each list ascending.
// `changed` holds ids present in both with different values.
struct MapChanges {
  std::vector<StableId> added;
  std::vector<StableId> removed;
  std::vector<StableId> changed;

  friend bool operator==(const MapChanges&, const MapChanges&) = default;
};

struct CommitDiff {
  MapChanges nodes;
  MapChanges edges;

  friend bool operator==(const CommitDiff&, const CommitDiff&) = default;
};

// What changes from commit `from` to commit `to`; a null commit stands for empty maps.
// Two present commits are compared with the tree diff, which skips shared subtrees, so
// the cost follows the size of the change; against a null commit the other side's maps
// are walked whole. With `chunks` (a cache serving `store`), the tree diff reads its
// chunks through it, so diffs of nearby commits decode shared chunks once.
[[nodiscard]] Result<CommitDiff> diff_commits(const Blockstore& store, const Commit* from,
                                              const Commit* to,
                                              prolly::SharedChunkCache* chunks = nullptr);

enum class NodeEvent { kAdd, kUpdate, kDelete, kPurge };

// One operation that changed a node.
struct NodeVersion {
  Cid op_id;
  uint64_t time = 0;
  std::string author;   // the operation's
  std::string message;  // the message of the operation's head commit
  NodeEvent event = NodeEvent::kAdd;
  std::optional<Node> node;  // the node after the change; nothing for a delete
  std::optional<std::string> reason;  // of a purge, when it gives one
};

// The operations of the log of `from` (in log order, newest first) that changed node
// `id`: those whose head commit maps the id to a value (a NodeCid, or nothing) that no
// parent operation's head commit maps it to; the root operation is compared with an
// empty map. The event compares with the first parent: absent before -> add, absent
// after -> delete, else update. An operation that purged the node (repo/purge.h) is the
// event purge. `limit` stops after that many versions.
[[nodiscard]] Result<std::vector<NodeVersion>> node_history(const Blockstore& store,
                                                            const Cid& from, const StableId& id,
                                                            std::optional<size_t> limit = {});

}  // namespace vesk
