// Transaction: stages changes on top of one ReadonlyRepo (its base) and commits them as
// exactly one new Commit, View and Operation, moving the operation head from the base's
// operation to the new one. Used by one caller at a time; takes no lock. Node and edge
// blocks are stored as they are staged; the head moves only at the very end of
// `commit`, so a failed commit leaves only unreferenced blocks behind.
//
// On a store whose writes are each durable (Blockstore::batches_writes), the blocks a
// transaction creates are collected in memory and written together with the head move
// (OpHeadsStore::update_with_blocks): one durable write per commit where both stores
// share a database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/index/buckets.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/objects/change_id.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"
#include "vesk/objects/ref_target.h"
#include "vesk/objects/tombstone.h"
#include "vesk/prolly/key.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {

struct CommitOptions {
  std::optional<uint64_t> time;  // microseconds; absent: read the clock
  std::string author;
  std::string message;
  // Refuse (with the stale error) unless the op heads are exactly the base operation.
  bool linearize = false;
  std::optional<ChangeId> change_id;  // absent: a new UUID version 7
};

// The lexical lane a transaction indexes its nodes for (Transaction::index_lexically).
struct LexicalIndexing {
  std::string language;  // a Snowball stemmer's name
  LexicalAnalysis analysis = LexicalAnalysis::kSimple;
};

class Transaction {
 public:
  explicit Transaction(ReadonlyRepo base);

  // Encodes and stores the node at once, stages it under its id (replacing a node
  // staged earlier under that id, cancelling a staged removal) and returns its Cid.
  // After stamp_times, the node is stamped first (see there).
  [[nodiscard]] Result<Cid> add_node(const Node& node);
  // Makes every later add_node stamp the node's times with `micros` (microseconds since
  // the Unix epoch, normally the commit's time): a node the base does not hold gets the
  // integer property "vesk:created_at" unless it brings one (a node restored as it was
  // keeps its time); a node the base holds gets "vesk:updated_at",
  // and keeps the base version's "vesk:created_at" when it brings none of its own. A
  // stamped node costs one lookup of its id in the base's node map.
  void stamp_times(uint64_t micros) { stamp_micros_ = micros; }
  // Makes every later add_node give the node its lexical document vector in `language`
  // (lexical/analyzer.h apply_lexical) before it is stored: under the simple analysis a
  // node whose vector is of the unicode analysis keeps that analysis; under any other
  // analysis every node gets that one. Nothing: stored as given (the default).
  void index_lexically(std::optional<LexicalIndexing> indexing) { lexical_ = std::move(indexing); }
  // Stages an embedding for the node version `node_cid`; one per model (a second one
  // for the same model replaces the first in place).
  void add_embedding(const Cid& node_cid, std::string model, Embedding embedding);
  // Stages the removal of `id`, dropping a staged node of that id and its embeddings.
  void remove_node(const StableId& id);
  // The same for edges, keyed by the edge's id.
  [[nodiscard]] Result<Cid> add_edge(const Edge& edge);
  void remove_edge(const StableId& id);
  // remove_node(id) and, with it, the removal of every edge at the node: the edges of
  // the base in either direction (whatever their other end) and the edges staged here.
  // Fails only when the base's indexes or edges cannot be read; then nothing is staged.
  [[nodiscard]] Status remove_node_and_edges(const StableId& id);
  // The first end of a staged edge (edges in id order, source before target) that the
  // new node map would not hold: neither staged here nor in the base, or staged for
  // removal. Nothing when every end exists. Commit does not check this itself; a writer
  // that must not leave dangling edges asks before committing.
  [[nodiscard]] Result<std::optional<StableId>> missing_edge_end() const;
  // Sets (or, with nothing, deletes) a ref in the new view.
  void set_ref(std::string name, std::optional<RefTarget> target);
  // Records a tombstone in the new view (replacing one for the same node).
  void add_tombstone(Tombstone tombstone);

  const ReadonlyRepo& base() const { return base_; }

  // The models of the embeddings staged so far, each once, in order.
  std::vector<std::string> staged_models() const;

  // Commits the staged changes and returns the handle pinned at the new operation.
  // Consumes the transaction whether it succeeds or not.
  [[nodiscard]] Result<ReadonlyRepo> commit(const CommitOptions& options) &&;

 private:
  ReadonlyRepo base_;
  // Where this transaction's blocks go: the base's store, or a stage in front of it.
  std::shared_ptr<Blockstore> writes_;
  std::shared_ptr<StagingBlockstore> staging_;
  std::unordered_set<StableId, StableIdHash> removed_nodes_;
  std::unordered_set<StableId, StableIdHash> removed_edges_;
  std::map<StableId, Cid> added_nodes_;
  std::map<StableId, Cid> added_edges_;
  // The (source, target) of each staged edge, under the same ids as added_edges_.
  std::map<StableId, std::pair<StableId, StableId>> added_edge_ends_;
  std::map<std::string, std::optional<RefTarget>> ref_updates_;
  std::map<StableId, Tombstone> tombstones_;
  std::map<Cid, std::vector<EmbeddingEntry>> embeddings_;
  std::optional<uint64_t> stamp_micros_;
  std::optional<LexicalIndexing> lexical_;
};

}  // namespace vesk
