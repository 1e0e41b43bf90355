// ReadonlyRepo: the repository at one operation. An immutable handle bundling the two
// stores, the operation it is pinned at, that operation's view and the head commit the
// view names first. Copying a handle copies references, never objects; any number of
// threads may read one handle at once. Writes go through a Transaction (transaction.h),
// whose commit returns a new handle; holders of an old handle keep seeing the old state.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/index/query.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk::prolly {
class SharedChunkCache;
}

namespace vesk {

class ReadonlyRepo {
 public:
  // Writes the first operation of a new repository (an empty view, the root operation
  // "init" with an empty author) and makes it the only head. Does not look at what the
  // stores already hold.
  [[nodiscard]] static Result<ReadonlyRepo> init(std::shared_ptr<Blockstore> blockstore,
                                                 std::shared_ptr<OpHeadsStore> op_heads);
  // Resolves the current heads: none fails with the not-initialised error, one is
  // loaded, several are merged into one merge operation first (which writes it).
  [[nodiscard]] static Result<ReadonlyRepo> open(std::shared_ptr<Blockstore> blockstore,
                                                 std::shared_ptr<OpHeadsStore> op_heads);
  // The handle pinned at `op_id`: loads the operation, its view, and the view's first
  // head commit when there is one. Writes nothing.
  [[nodiscard]] static Result<ReadonlyRepo> load_at(std::shared_ptr<Blockstore> blockstore,
                                                    std::shared_ptr<OpHeadsStore> op_heads,
                                                    const Cid& op_id);
  // The handle pinned at `op_id`, made of the operation, view and head commit that the
  // caller has just written (a transaction's commit), so nothing is read back.
  // REQUIRES: `op` is stored under `op_id`, `view` under `op.view`, and `head` is present
  // exactly when `view` has heads and is then stored under `view.heads.front()`.
  [[nodiscard]] static ReadonlyRepo from_written(std::shared_ptr<Blockstore> blockstore,
                                                 std::shared_ptr<OpHeadsStore> op_heads,
                                                 const Cid& op_id, Operation op, View view,
                                                 std::optional<Commit> head);

  const std::shared_ptr<Blockstore>& blockstore() const { return blockstore_; }
  const std::shared_ptr<OpHeadsStore>& op_heads() const { return op_heads_; }
  // Null for a repository without commits.
  const std::shared_ptr<const Commit>& head_commit() const { return head_commit_; }
  const Operation& operation() const { return *operation_; }
  const View& view() const { return *view_; }
  const Cid& op_id() const { return op_id_; }
  // The view's first head (what callers are shown as the head commit), if any.
  std::optional<Cid> head_commit_cid() const;

  // The Cid of the node `id` in the head commit's node map; nothing without a head
  // commit or when the node is absent.
  [[nodiscard]] Result<std::optional<Cid>> node_cid(const StableId& id) const;
  // The node `id` at the head commit, decoded; nothing when absent.
  [[nodiscard]] Result<std::optional<Node>> get_node(const StableId& id) const;
  // get_node for several ids at once (any order, repeats allowed): out[i] is what
  // get_node(ids[i]) gives. Without `chunks` the node map is descended once for all of
  // them, so each of its chunks is loaded and decoded at most once; with it, every chunk
  // is read through that cache (REQUIRES: a cache of this handle's block store), so
  // chunks decoded by earlier reads are not decoded again. Nodes are loaded in the order
  // of `ids`; fails with the first error met.
  // `versions`, when not empty (one per id), may name the Cid of a node's version at the
  // head commit, as a dense index made for this commit records it: that node is then
  // loaded by it without a node-map lookup. A version that does not load or holds
  // another node is passed over (the node is looked up), so the result is the same.
  [[nodiscard]] Result<std::vector<std::optional<Node>>> get_nodes(
      std::span<const StableId> ids, prolly::SharedChunkCache* chunks = nullptr,
      std::span<const std::optional<Cid>> versions = {}) const;
  // The structured query `q` on the head commit (index/query.h): rows in ascending node
  // key order; fails with the not-initialised error when there is no commit.
  [[nodiscard]] Result<std::vector<QueryRow>> query(const Query& q) const;

 private:
  ReadonlyRepo() = default;

  std::shared_ptr<Blockstore> blockstore_;
  std::shared_ptr<OpHeadsStore> op_heads_;
  std::shared_ptr<const Commit> head_commit_;
  std::shared_ptr<const Operation> operation_;
  std::shared_ptr<const View> view_;
  Cid op_id_;
};

}  // namespace vesk
