#include "vesk/repo/transaction.h"

#include "index/build.h"
#include "index/keys.h"
#include "prolly/build.h"
#include "prolly/edit.h"
#include "prolly/lookup.h"
#include "util/clock.h"
#include "util/trace.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"

namespace vesk {
namespace {

using prolly::ProllyKey;

std::map<ProllyKey, Cid> as_prolly(const std::map<StableId, Cid>& m) {
  std::map<ProllyKey, Cid> out;
  for (const auto& [id, cid] : m) out.emplace_hint(out.end(), node_key(id), cid);
  return out;
}

std::set<ProllyKey> as_prolly(const std::unordered_set<StableId, StableIdHash>& s) {
  std::set<ProllyKey> out;
  for (const auto& id : s) out.insert(node_key(id));
  return out;
}

Result<Cid> store_encoded(Blockstore& store, Result<Encoded> enc) {
  if (!enc) return fail(std::move(enc).error());
  VESK_CHECK(store.put_trusted(enc->cid, enc->bytes));
  return enc->cid;
}

}  // namespace

Transaction::Transaction(ReadonlyRepo base) : base_(std::move(base)) {
  if (base_.blockstore()->batches_writes()) {
    staging_ = std::make_shared<StagingBlockstore>(base_.blockstore());
    writes_ = staging_;
  } else {
    writes_ = base_.blockstore();
  }
}

Result<Cid> Transaction::add_node(const Node& node) {
  VESK_TRY(cid, store_encoded(*writes_, encode_node(node)));
  removed_nodes_.erase(node.id);
  added_nodes_.insert_or_assign(node.id, cid);
  return cid;
}

void Transaction::add_embedding(const Cid& node_cid, std::string model, Embedding embedding) {
  auto& entries = embeddings_[node_cid];
  for (auto& e : entries) {
    if (e.model == model) {
      e.embedding = std::move(embedding);
      return;
    }
  }
  entries.push_back({std::move(model), std::move(embedding)});
}

void Transaction::remove_node(const StableId& id) {
  if (auto it = added_nodes_.find(id); it != added_nodes_.end()) {
    embeddings_.erase(it->second);
    added_nodes_.erase(it);
  }
  removed_nodes_.insert(id);
}

Result<Cid> Transaction::add_edge(const Edge& edge) {
  VESK_TRY(cid, store_encoded(*writes_, encode_edge(edge)));
  removed_edges_.erase(edge.id);
  added_edges_.insert_or_assign(edge.id, cid);
  return cid;
}

void Transaction::remove_edge(const StableId& id) {
  added_edges_.erase(id);
  removed_edges_.insert(id);
}

void Transaction::set_ref(std::string name, std::optional<RefTarget> target) {
  ref_updates_.insert_or_assign(std::move(name), std::move(target));
}

void Transaction::add_tombstone(Tombstone tombstone) {
  StableId id = tombstone.node_id;
  tombstones_.insert_or_assign(id, std::move(tombstone));
}

Result<ReadonlyRepo> Transaction::commit(const CommitOptions& options) && {
  // Whatever happens, the staged state goes with this call.
  Transaction self = std::move(*this);
  TraceSpan span("commit", "vesk::repo::transaction", TraceLevel::kInfo,
                 {{"added_nodes", uint64_t(self.added_nodes_.size())},
                  {"removed_nodes", uint64_t(self.removed_nodes_.size())},
                  {"added_edges", uint64_t(self.added_edges_.size())},
                  {"removed_edges", uint64_t(self.removed_edges_.size())},
                  {"tombstones", uint64_t(self.tombstones_.size())},
                  {"ref_updates", uint64_t(self.ref_updates_.size())},
                  {"linearize", options.linearize}});
  const ReadonlyRepo& base = self.base_;
  Blockstore& store = *self.writes_;
  const Commit* head = base.head_commit().get();

  // Starting trees.
  Cid node_root, edge_root, schema;
  if (head) {
    node_root = head->nodes;
    edge_root = head->edges;
    schema = head->schema;
  } else {
    VESK_TRY(empty, prolly::empty_tree(store));
    node_root = edge_root = schema = empty;
  }
  const Cid start_nodes = node_root;

  auto added_nodes = as_prolly(self.added_nodes_);
  VESK_TRY(new_nodes,
           prolly::apply_edits(store, node_root, added_nodes, as_prolly(self.removed_nodes_)));
  VESK_TRY(new_edges, prolly::apply_edits(store, edge_root, as_prolly(self.added_edges_),
                                          as_prolly(self.removed_edges_)));

  // Index set: the incremental append serves commits that only add new nodes.
  bool incremental = self.removed_nodes_.empty() && self.removed_edges_.empty() &&
                     self.added_edges_.empty() && !self.added_nodes_.empty() && head &&
                     head->indexes.has_value();
  if (incremental) {
    // One descent for all the added keys; a failed lookup also selects the full build.
    std::vector<ProllyKey> keys;
    keys.reserve(added_nodes.size());
    for (const auto& [key, cid] : added_nodes) keys.push_back(key);
    auto found = prolly::lookup_many(store, start_nodes, keys);
    incremental = found.has_value();
    for (size_t i = 0; incremental && i < found->size(); ++i) incremental = !(*found)[i];
  }
  // Otherwise it is derived from the parent's set and the changes of the maps, or built
  // in full when there is no parent set.
  std::optional<IndexedMaps> parent_indexes;
  if (head && head->indexes) parent_indexes = IndexedMaps{*head->indexes, head->nodes, head->edges};
  VESK_TRY(indexes, incremental
                        ? incremental_append_indexes(store, *head->indexes, added_nodes)
                        : update_index_set(store, parent_indexes, new_nodes, new_edges));

  // Embedding sidecar.
  std::optional<Cid> sidecar;
  if (head && head->embeddings) {
    sidecar = head->embeddings;
  } else if (!self.embeddings_.empty()) {
    VESK_TRY(empty, prolly::empty_tree(store));
    sidecar = empty;
  }
  if (sidecar && !self.embeddings_.empty()) {
    std::map<ProllyKey, Cid> upserts;
    for (auto& [node_cid, entries] : self.embeddings_) {
      VESK_TRY(bucket, store_encoded(store, encode_embedding_bucket({std::move(entries), {}})));
      upserts.insert_or_assign(embedding_key(node_cid), bucket);
    }
    VESK_TRY(root, prolly::apply_edits(store, *sidecar, upserts, {}));
    sidecar = root;
  }

  uint64_t time = options.time ? *options.time : now_micros();
  Commit commit;
  commit.change_id = options.change_id ? *options.change_id : StableId::generate();
  if (!base.view().heads.empty()) commit.parents.push_back(base.view().heads.front());
  commit.nodes = new_nodes;
  commit.edges = new_edges;
  commit.schema = schema;
  commit.indexes = indexes;
  commit.embeddings = sidecar;
  commit.author = options.author;
  commit.message = options.message;
  commit.time = time;
  VESK_TRY(commit_cid, store_encoded(store, encode_commit(commit)));

  View view = base.view();
  bool first_commit = view.refs.empty() && view.heads.empty();
  view.heads = {commit_cid};
  for (auto& [name, target] : self.ref_updates_) {
    if (target) {
      view.refs.insert_or_assign(name, std::move(*target));
    } else {
      view.refs.erase(name);
    }
  }
  if (first_commit && !view.refs.contains("refs/heads/main"))
    view.refs.emplace("refs/heads/main", RefTarget::normal(commit_cid));
  for (auto& [id, tombstone] : self.tombstones_) view.tombstones.insert_or_assign(id, tombstone);
  VESK_TRY(view_cid, store_encoded(store, encode_view(view)));

  Operation op;
  op.parents = {base.op_id()};
  op.view = view_cid;
  op.author = options.author;
  op.time = time;
  op.description = "commit: " + options.message;
  VESK_TRY(op_cid, store_encoded(store, encode_operation(op)));

  if (self.staging_) VESK_CHECK(self.staging_->flush());
  if (options.linearize) {
    VESK_TRY(heads, base.op_heads()->heads());
    if (heads.size() != 1 || heads[0] != base.op_id())
      return fail(Error::repo(RepoCode::kStale));
  }
  Cid old_head = base.op_id();
  VESK_CHECK(base.op_heads()->update(op_cid, std::span<const Cid>(&old_head, 1)));
  return ReadonlyRepo::load_at(base.blockstore(), base.op_heads(), op_cid);
}

}  // namespace vesk
