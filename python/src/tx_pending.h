// The writes a Python Transaction queues, and how its commit replays them, in call
// order, on one core transaction: new nodes (each with at most one attached f32
// embedding), node updates and removals, edges added and removed, and embeddings
// attached to a named node.
//
// Replaying needs no Python: it runs under the cell lock inside the write frame.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <variant>

#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "handle_options.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/codec/error.h"

namespace vesk::py {

struct PendingNode {
  Node node;
  // The attached embedding, stored under its own model name.
  std::optional<Embedding> embedding;
};
struct PendingUpdate {
  StableId id;
  std::optional<std::string> summary;  // "" clears it
  std::optional<Value::Map> props;     // replaces the whole map
};
struct PendingNodeRemoval {
  StableId id;  // removed with its edges
};
struct PendingEdge {
  Edge edge;
};
struct PendingEdgeRemoval {
  StableId id;
};
struct PendingEmbedding {
  StableId node;
  Embedding embedding;  // under its own model name
};

using PendingWrite = std::variant<PendingNode, PendingUpdate, PendingNodeRemoval, PendingEdge,
                                  PendingEdgeRemoval, PendingEmbedding>;

// Stages `pending` on `tx` (opened on `current`) in order. An update applies to the
// node's latest version (staged here or at `current`); an embedding attaches to the
// version of its node that the commit will hold (dropped when the node is removed
// later in the same transaction). Then every staged edge must have both ends.
// Returns false, with `missing` set to the node id, when an update, an embedding or an
// edge names a node that does not exist at that point; true when everything is staged.
// (`tx` adds what the handle's write frame set it up for: times, lexical vectors.)
// Fails with the core's read or encode errors.
[[nodiscard]] Result<bool> stage_pending(Transaction& tx, const ReadonlyRepo& current,
                                         std::list<PendingWrite>& pending,
                                         std::optional<StableId>& missing);

}  // namespace vesk::py
