/*
 * Opens a repository snapshot at one operation and answers reads against it. init writes an empty
 * view and a root operation and makes that operation the sole head. open merges the op heads into
 * one when there are several, then calls load_at. load_at resolves operation, then view, then the
 * view's first head commit. from_written builds the same snapshot from objects the caller already
 * holds. Node reads and queries go through the head commit's node map, and return empty results
 * when the view has no heads.
 */
#include "vesk/repo/readonly_repo.h"

#include <optional>

#include "index/keys.h"
#include "prolly/lookup.h"
#include "repo/merge.h"
#include "util/clock.h"
#include "vesk/objects/load.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {

Result<ReadonlyRepo> ReadonlyRepo::init(std::shared_ptr<Blockstore> blockstore,
                                        std::shared_ptr<OpHeadsStore> op_heads) {
  // One timestamp is read before any write and is stored in the root operation.
  uint64_t time = now_micros();
  View empty;
  VESK_TRY(view, encode_view(empty));
  // The view block is put before the operation that links to it, and both are put before the head
  // moves, so the new head never names a block the store lacks.
  VESK_CHECK(blockstore->put(view.cid, view.bytes));
  Operation root;
  root.view = view.cid;
  root.description = "init";
  root.time = time;
  VESK_TRY(op, encode_operation(root));
  VESK_CHECK(blockstore->put(op.cid, op.bytes));
  // The empty span of old heads means this head is added in place of none.
  VESK_CHECK(op_heads->update(op.cid, {}));

  ReadonlyRepo repo;
  repo.blockstore_ = std::move(blockstore);
  repo.op_heads_ = std::move(op_heads);
  repo.operation_ = std::make_shared<const Operation>(std::move(root));
  repo.view_ = std::make_shared<const View>(std::move(empty));
  repo.op_id_ = op.cid;
  return repo;
}

Result<ReadonlyRepo> ReadonlyRepo::open(std::shared_ptr<Blockstore> blockstore,
                                        std::shared_ptr<OpHeadsStore> op_heads) {
  VESK_TRY(heads, op_heads->heads());
  if (heads.empty()) return fail(Error::repo(RepoCode::kNotInitialized));
  // With a single head nothing is written. With several, a merged operation is made and that Cid
  // is loaded instead of any of the heads.
  if (heads.size() == 1) return load_at(std::move(blockstore), std::move(op_heads), heads[0]);
  // A store whose every write is a durable commit gets the merge's blocks in one batch,
  // together with the head move.
  std::optional<StagingBlockstore> staging;
  if (blockstore->batches_writes()) staging.emplace(blockstore);
  Blockstore& writes = staging ? static_cast<Blockstore&>(*staging) : *blockstore;
  VESK_TRY(merged, merge_op_heads(writes, *op_heads, heads, staging ? &*staging : nullptr));
  return load_at(std::move(blockstore), std::move(op_heads), merged);
}

Result<ReadonlyRepo> ReadonlyRepo::load_at(std::shared_ptr<Blockstore> blockstore,
                                           std::shared_ptr<OpHeadsStore> op_heads,
                                           const Cid& op_id) {
  VESK_TRY(op, load_operation(*blockstore, op_id));
  VESK_TRY(view, load_view(*blockstore, op.view));
  ReadonlyRepo repo;
  // head_commit_ stays null for a view without heads, so node_cid, get_nodes and get_node then
  // report every node as absent.
  if (!view.heads.empty()) {
    VESK_TRY(commit, load_commit(*blockstore, view.heads.front()));
    repo.head_commit_ = std::make_shared<const Commit>(std::move(commit));
  }
  repo.blockstore_ = std::move(blockstore);
  repo.op_heads_ = std::move(op_heads);
  repo.operation_ = std::make_shared<const Operation>(std::move(op));
  repo.view_ = std::make_shared<const View>(std::move(view));
  repo.op_id_ = op_id;
  return repo;
}

ReadonlyRepo ReadonlyRepo::from_written(std::shared_ptr<Blockstore> blockstore,
                                       std::shared_ptr<OpHeadsStore> op_heads,
                                       const Cid& op_id, Operation op, View view,
                                       std::optional<Commit> head) {
  ReadonlyRepo repo;
  if (head) repo.head_commit_ = std::make_shared<const Commit>(std::move(*head));
  repo.blockstore_ = std::move(blockstore);
  repo.op_heads_ = std::move(op_heads);
  repo.operation_ = std::make_shared<const Operation>(std::move(op));
  repo.view_ = std::make_shared<const View>(std::move(view));
  repo.op_id_ = op_id;
  return repo;
}

// This is read from the view, not from head_commit_, so it needs no commit load.
std::optional<Cid> ReadonlyRepo::head_commit_cid() const {
  if (view_->heads.empty()) return std::nullopt;
  return view_->heads.front();
}

Result<std::optional<Cid>> ReadonlyRepo::node_cid(const StableId& id) const {
  if (!head_commit_) return std::optional<Cid>();
  return prolly::lookup(*blockstore_, head_commit_->nodes, node_key(id));
}

Result<std::vector<std::optional<Node>>> ReadonlyRepo::get_nodes(
    std::span<const StableId> ids, prolly::SharedChunkCache* chunks,
    std::span<const std::optional<Cid>> versions) const {
  // Known versions are used only when there is one entry per id and there is a head. Any other
  // length makes the whole versions span ignored.
  if (!versions.empty() && head_commit_ && versions.size() == ids.size()) {
    // Nodes whose version is known are loaded by it; the others are looked up below.
    std::vector<std::optional<Node>> out(ids.size());
    std::vector<StableId> rest;
    std::vector<size_t> rest_at;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (versions[i]) {
        auto node = load_node(*blockstore_, *versions[i]);
        // A version that fails to load, or that holds a different node, falls back to lookup by
        // id, and its load error is dropped. For ids [a,b,c] with versions [va, none, vd], where
        // vd holds node d, a is loaded directly and b and c are looked up, so rest_at is [1,2].
        if (node && node->id == ids[i]) {
          out[i] = std::move(*node);
          continue;
        }
      }
      rest.push_back(ids[i]);
      rest_at.push_back(i);
    }
    if (rest.empty()) return out;
    // The call passes no versions, so the recursion takes the lookup path below.
    VESK_TRY(looked_up, get_nodes(rest, chunks));
    for (size_t j = 0; j < rest.size(); ++j) out[rest_at[j]] = std::move(looked_up[j]);
    return out;
  }
  std::vector<std::optional<Node>> out(ids.size());
  if (!head_commit_ || ids.empty()) return out;
  std::vector<std::optional<Cid>> cids;
  // With a chunk cache each key descends separately through it. Without one, all keys go in a
  // single unordered lookup whose answers line up with ids by index.
  if (chunks) {
    cids.reserve(ids.size());
    for (const auto& id : ids) {
      VESK_TRY(cid, prolly::lookup_cached(*blockstore_, head_commit_->nodes, node_key(id), *chunks));
      cids.push_back(cid);
    }
  } else {
    std::vector<prolly::ProllyKey> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(node_key(id));
    VESK_TRY(found, prolly::lookup_unordered(*blockstore_, head_commit_->nodes, keys));
    cids = std::move(found);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& cid = cids[i];
    // An id missing from the node map stays nullopt. A present id whose node fails to load fails
    // the whole call.
    if (!cid) continue;
    VESK_TRY(node, load_node(*blockstore_, *cid));
    out[i] = std::move(node);
  }
  return out;
}

Result<std::vector<QueryRow>> ReadonlyRepo::query(const Query& q) const {
  // A null commit pointer is passed when the view has no heads.
  return run_query(*blockstore_, head_commit_.get(), q);
}

Result<std::optional<Node>> ReadonlyRepo::get_node(const StableId& id) const {
  VESK_TRY(cid, node_cid(id));
  if (!cid) return std::optional<Node>();
  VESK_TRY(node, load_node(*blockstore_, *cid));
  return std::optional<Node>(std::move(node));
}

}  // namespace vesk
