#include "vesk/repo/transaction.h"

#include <set>
#include <span>

#include "index/build.h"
#include "index/keys.h"
#include "prolly/build.h"
#include "repo/store_encoded.h"
#include "prolly/edit.h"
#include "prolly/lookup.h"
#include "vesk/index/buckets.h"
#include "vesk/repo/graph_reads.h"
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

// The maps a commit starts from: its parent's, or empty trees for the first commit.
struct Maps {
  Cid nodes, edges, schema;
};

Result<Maps> starting_maps(Blockstore& store, const Commit* head) {
  if (head) return Maps{head->nodes, head->edges, head->schema};
  VESK_TRY(empty, prolly::empty_tree(store));
  return Maps{empty, empty, empty};
}

// Whether the incremental index append serves this commit: it only adds nodes, none of
// which the parent has, and the parent has an index set. A failed lookup selects the
// full path, which reports the failure.
bool adds_only_new_nodes(const Blockstore& store, const Commit* head, bool only_node_adds,
                         const std::map<ProllyKey, Cid>& added_nodes) {
  if (!only_node_adds || added_nodes.empty() || !head || !head->indexes) return false;
  // One descent for all the added keys.
  std::vector<ProllyKey> keys;
  keys.reserve(added_nodes.size());
  for (const auto& [key, cid] : added_nodes) keys.push_back(key);
  auto found = prolly::lookup_many(store, head->nodes, keys);
  if (!found) return false;
  for (const auto& cid : *found)
    if (cid) return false;
  return true;
}

// The new commit's index set: appended to the parent's when only new nodes come in,
// otherwise derived from the parent's set and the changes of the maps, or built in full
// when there is no parent set.
Result<Cid> commit_indexes(Blockstore& store, const Commit* head, bool incremental,
                           const std::map<ProllyKey, Cid>& added_nodes, const Maps& maps) {
  if (incremental) return incremental_append_indexes(store, *head->indexes, added_nodes);
  std::optional<IndexedMaps> parent;
  if (head && head->indexes) parent = IndexedMaps{*head->indexes, head->nodes, head->edges};
  return update_index_set(store, parent, maps.nodes, maps.edges);
}

// The embedding sidecar: the parent's with the staged embeddings upserted (one bucket
// per node version), a new one when the parent has none, or none at all. A version this
// commit did not write (an embedding attached to an existing node) keeps the models of
// its bucket that the commit does not restage.
Result<std::optional<Cid>> commit_sidecar(Blockstore& store, const Commit* head,
                                          std::map<Cid, std::vector<EmbeddingEntry>> staged,
                                          const std::map<StableId, Cid>& written_nodes) {
  std::optional<Cid> sidecar;
  if (head) sidecar = head->embeddings;
  if (staged.empty()) return sidecar;
  std::set<Cid> written;
  for (const auto& [id, cid] : written_nodes) written.insert(cid);
  std::map<Cid, Cid> existing;  // node version -> its bucket in the parent's sidecar
  if (sidecar) {
    std::vector<Cid> versions;
    std::vector<ProllyKey> keys;
    for (const auto& [node_cid, entries] : staged) {
      if (written.contains(node_cid)) continue;
      versions.push_back(node_cid);
      keys.push_back(embedding_key(node_cid));
    }
    if (!keys.empty()) {
      VESK_TRY(found, prolly::lookup_unordered(store, *sidecar, keys));
      for (size_t i = 0; i < versions.size(); ++i)
        if (found[i]) existing.emplace(versions[i], *found[i]);
    }
  } else {
    VESK_TRY(empty, prolly::empty_tree(store));
    sidecar = empty;
  }
  std::map<ProllyKey, Cid> upserts;
  for (auto& [node_cid, entries] : staged) {
    if (auto old = existing.find(node_cid); old != existing.end()) {
      VESK_TRY(bucket, load_embedding_bucket(store, old->second));
      for (EmbeddingEntry& e : bucket.entries) {
        bool restaged = false;
        for (const EmbeddingEntry& s : entries) restaged = restaged || s.model == e.model;
        if (!restaged) entries.push_back(std::move(e));
      }
    }
    VESK_TRY(bucket, store_encoded(store, encode_embedding_bucket({std::move(entries), {}})));
    upserts.insert_or_assign(embedding_key(node_cid), bucket);
  }
  return prolly::apply_edits(store, *sidecar, upserts, {});
}

// An object this commit wrote, and its Cid.
template <class T>
struct Written {
  T object;
  Cid cid;
};

template <class T>
Result<Written<T>> write_object(Blockstore& store, T object, Result<Encoded> (*encode)(const T&)) {
  VESK_TRY(cid, store_encoded(store, encode(object)));
  return Written<T>{std::move(object), cid};
}

// The new commit: the maps and derived trees built for it, on the base's first head.
Commit next_commit(const ReadonlyRepo& base, const Maps& maps, const Cid& indexes,
                   const std::optional<Cid>& sidecar, const CommitOptions& options,
                   uint64_t time) {
  Commit commit;
  commit.change_id = options.change_id ? *options.change_id : StableId::generate();
  if (!base.view().heads.empty()) commit.parents.push_back(base.view().heads.front());
  commit.nodes = maps.nodes;
  commit.edges = maps.edges;
  commit.schema = maps.schema;
  commit.indexes = indexes;
  commit.embeddings = sidecar;
  commit.author = options.author;
  commit.message = options.message;
  commit.time = time;
  return commit;
}

// The operation that records the commit, a child of the base's operation.
Operation next_operation(const ReadonlyRepo& base, const Cid& view_cid,
                         const CommitOptions& options, uint64_t time) {
  Operation op;
  op.parents = {base.op_id()};
  op.view = view_cid;
  op.author = options.author;
  op.time = time;
  op.description = "commit: " + options.message;
  return op;
}

// The base's view with the new commit as its only head, the ref updates and tombstones
// applied, and "refs/heads/main" pointing at the first commit of a repository.
View next_view(const View& base, const Cid& commit_cid,
               std::map<std::string, std::optional<RefTarget>> ref_updates,
               const std::map<StableId, Tombstone>& tombstones) {
  View view = base;
  bool first_commit = view.refs.empty() && view.heads.empty();
  view.heads = {commit_cid};
  for (auto& [name, target] : ref_updates) {
    if (target) {
      view.refs.insert_or_assign(name, std::move(*target));
    } else {
      view.refs.erase(name);
    }
  }
  if (first_commit && !view.refs.contains("refs/heads/main"))
    view.refs.emplace("refs/heads/main", RefTarget::normal(commit_cid));
  for (const auto& [id, tombstone] : tombstones) view.tombstones.insert_or_assign(id, tombstone);
  return view;
}

// Makes the new operation the head in place of the base's: staged blocks and the head
// move together (one write where the stores share a database). With `linearize`, the
// heads must still be exactly the base operation; a refused commit leaves its blocks
// stored, unreferenced, and the heads untouched.
Status publish(const ReadonlyRepo& base, StagingBlockstore* staging, const Cid& op_cid,
               bool linearize) {
  if (linearize) {
    VESK_TRY(heads, base.op_heads()->heads());
    if (heads.size() != 1 || heads[0] != base.op_id()) {
      if (staging) VESK_CHECK(staging->flush());
      return fail(Error::repo(RepoCode::kStale));
    }
  }
  const Cid old_head = base.op_id();
  std::span<const Cid> old_heads(&old_head, 1);
  if (staging) return staging->flush_with_head(*base.op_heads(), op_cid, old_heads);
  return base.op_heads()->update(op_cid, old_heads);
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

// The property names of the times Transaction::stamp_times writes.
constexpr char kCreatedAt[] = "vesk:created_at";
constexpr char kUpdatedAt[] = "vesk:updated_at";

Result<Cid> Transaction::add_node(const Node& given) {
  // The node as stored: `given`, or a copy with the times and lexical vector added.
  std::optional<Node> stamped;
  if (lexical_) {
    stamped = given;
    if (lexical_->analysis == LexicalAnalysis::kSimple) {
      apply_lexical(*stamped, lexical_->language);
    } else {
      apply_lexical(*stamped, lexical_->language, lexical_->analysis);
    }
  }
  if (stamp_micros_) {
    VESK_TRY(previous, base_.get_node(given.id));
    if (!stamped) stamped = given;
    const Value now = Value::integer(int64_t(*stamp_micros_));
    if (!previous) {
      stamped->props.try_emplace(kCreatedAt, now);
    } else {
      stamped->props.insert_or_assign(kUpdatedAt, now);
      auto created = previous->props.find(kCreatedAt);
      if (created != previous->props.end() && !stamped->props.contains(kCreatedAt))
        stamped->props.insert_or_assign(kCreatedAt, created->second);
    }
  }
  const Node& node = stamped ? *stamped : given;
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
  added_edge_ends_.insert_or_assign(edge.id, std::pair(edge.src, edge.dst));
  return cid;
}

void Transaction::remove_edge(const StableId& id) {
  added_edges_.erase(id);
  added_edge_ends_.erase(id);
  removed_edges_.insert(id);
}

Status Transaction::remove_node_and_edges(const StableId& id) {
  VESK_TRY(based, incident_edges(base_, id, EdgeDirection::kBoth, std::nullopt));
  std::vector<StableId> staged;
  for (const auto& [edge, ends] : added_edge_ends_)
    if (ends.first == id || ends.second == id) staged.push_back(edge);
  for (const auto& e : based) remove_edge(e.id);
  for (const auto& e : staged) remove_edge(e);
  remove_node(id);
  return {};
}

Result<std::optional<StableId>> Transaction::missing_edge_end() const {
  // Every end that this transaction does not stage, in the order it must be reported;
  // those not staged for removal are looked up in the base, all in one descent.
  std::vector<StableId> ends;
  std::vector<ProllyKey> keys;
  for (const auto& [edge, pair] : added_edge_ends_) {
    for (const StableId& end : {pair.first, pair.second}) {
      if (added_nodes_.contains(end)) continue;
      ends.push_back(end);
      if (!removed_nodes_.contains(end)) keys.push_back(node_key(end));
    }
  }
  std::vector<std::optional<Cid>> found;
  const Commit* head = base_.head_commit().get();
  if (head && !keys.empty()) {
    VESK_TRY(cids, prolly::lookup_unordered(*base_.blockstore(), head->nodes, keys));
    found = std::move(cids);
  }
  size_t next = 0;  // the answer for the next end that was looked up
  for (const auto& end : ends) {
    if (removed_nodes_.contains(end)) return std::optional<StableId>(end);
    bool exists = head && found[next].has_value();
    ++next;
    if (!exists) return std::optional<StableId>(end);
  }
  return std::optional<StableId>();
}

void Transaction::set_ref(std::string name, std::optional<RefTarget> target) {
  ref_updates_.insert_or_assign(std::move(name), std::move(target));
}

void Transaction::add_tombstone(Tombstone tombstone) {
  StableId id = tombstone.node_id;
  tombstones_.insert_or_assign(id, std::move(tombstone));
}

std::vector<std::string> Transaction::staged_models() const {
  std::set<std::string> models;
  for (const auto& [node, entries] : embeddings_)
    for (const auto& entry : entries) models.insert(entry.model);
  return {models.begin(), models.end()};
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

  VESK_TRY(maps, starting_maps(store, head));
  const auto added_nodes = as_prolly(self.added_nodes_);
  VESK_TRY(nodes,
           prolly::apply_edits(store, maps.nodes, added_nodes, as_prolly(self.removed_nodes_)));
  VESK_TRY(edges, prolly::apply_edits(store, maps.edges, as_prolly(self.added_edges_),
                                      as_prolly(self.removed_edges_)));
  maps.nodes = nodes;
  maps.edges = edges;

  bool only_node_adds =
      self.removed_nodes_.empty() && self.removed_edges_.empty() && self.added_edges_.empty();
  bool incremental = adds_only_new_nodes(store, head, only_node_adds, added_nodes);
  VESK_TRY(indexes, commit_indexes(store, head, incremental, added_nodes, maps));
  VESK_TRY(sidecar, commit_sidecar(store, head, std::move(self.embeddings_), self.added_nodes_));

  const uint64_t time = options.time ? *options.time : now_micros();
  VESK_TRY(new_commit, write_object(store, next_commit(base, maps, indexes, sidecar, options, time),
                                    &encode_commit));
  VESK_TRY(new_view, write_object(store,
                                  next_view(base.view(), new_commit.cid,
                                            std::move(self.ref_updates_), self.tombstones_),
                                  &encode_view));
  VESK_TRY(new_op, write_object(store, next_operation(base, new_view.cid, options, time),
                                &encode_operation));

  VESK_CHECK(publish(base, self.staging_.get(), new_op.cid, options.linearize));
  return ReadonlyRepo::from_written(base.blockstore(), base.op_heads(), new_op.cid,
                                    std::move(new_op.object), std::move(new_view.object),
                                    std::move(new_commit.object));
}

}  // namespace vesk
