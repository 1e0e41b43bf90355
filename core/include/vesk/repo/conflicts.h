// The conflicts that head resolution recorded: every key that the merged heads changed
// differently, as the merge commits of a history keep them (their "_merge_conflicts"),
// with the values of every side loaded as reads give them. A record, not a queue: a
// later write to the same id resolves a conflict in practice and leaves its record.
//
// Only reads. Loading failures (a missing block, one that does not decode) are returned
// unchanged. Thread rules: those of the store's `get`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/objects/edge.h"
#include "vesk/repo/graph_reads.h"
#include "vesk/store/blockstore.h"

namespace vesk {

enum class ConflictKind { kNode, kEdge, kEmbedding };

// One side's value: nothing (a removal, or no vector of the model), a node version with
// the models of its embeddings, an edge, or one model's vector.
using ConflictValue = std::variant<std::monostate, NodeRecord, Edge, std::vector<float>>;

struct RecordedConflict {
  Cid op_id;  // the merge operation
  ConflictKind kind;
  std::optional<StableId> id;  // the node or edge; an embedding's node when recorded
  std::string model;           // for kEmbedding
  ConflictValue chosen;
  // Every head's value in head order; for merges that recorded only the distinct values
  // (merges of heads without a common ancestor commit), those in ascending Cid order.
  std::vector<ConflictValue> candidates;
};

// The recorded conflicts of the merge operations in the log of `from` (history.h's
// operation_log order: newest first), each merge's conflicts in the order it recorded
// them (node, edge, embedding; ascending key). With `since`, only merges that are not
// `since` itself nor one of its ancestors. A record that does not have the layout
// fails with a decode error naming the merge commit.
[[nodiscard]] Result<std::vector<RecordedConflict>> recorded_conflicts(
    const Blockstore& store, const Cid& from, const std::optional<Cid>& since = std::nullopt);

}  // namespace vesk
