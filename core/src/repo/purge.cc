#include "vesk/repo/purge.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "index/build.h"
#include "index/index_set.h"
#include "index/keys.h"
#include "prolly/cursor.h"
#include "prolly/edit.h"
#include "prolly/lookup.h"
#include "repo/history_graph.h"
#include "repo/store_encoded.h"
#include "util/clock.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/load.h"
#include "vesk/repo/op_map.h"
#include "vesk/store/derived_store.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {
namespace {

using prolly::ProllyKey;

constexpr char kPurgeKey[] = "purge";

// The keys of `wanted` (ascending) that the tree `root` holds, and their values.
Result<std::map<ProllyKey, Cid>> present(const Blockstore& store, const Cid& root,
                                         const std::vector<ProllyKey>& wanted) {
  std::map<ProllyKey, Cid> out;
  if (wanted.empty()) return out;
  VESK_TRY(found, prolly::lookup_many(store, root, wanted));
  for (size_t i = 0; i < wanted.size(); ++i)
    if (found[i]) out.emplace(wanted[i], *found[i]);
  return out;
}

std::set<ProllyKey> keys_of(const std::map<ProllyKey, Cid>& m) {
  std::set<ProllyKey> out;
  for (const auto& [key, value] : m) out.insert(key);
  return out;
}

// What the history holds of the nodes to purge: the keys of those found in some
// commit, and the embedding keys of every version of them any commit names.
struct Targets {
  std::vector<ProllyKey> node_keys;       // ascending
  std::vector<ProllyKey> embedding_keys;  // ascending
  std::set<StableId> found;
};

Result<Targets> find_targets(const Blockstore& store, const HistoryGraph& graph,
                             const std::vector<StableId>& ids) {
  std::set<ProllyKey> wanted;
  for (const StableId& id : ids) wanted.insert(node_key(id));
  const std::vector<ProllyKey> keys(wanted.begin(), wanted.end());
  std::set<ProllyKey> found, embeddings;
  std::set<Cid> seen_roots;
  for (const auto& [cid, commit] : graph.commits) {
    if (!seen_roots.insert(commit.nodes).second) continue;
    VESK_TRY(hits, present(store, commit.nodes, keys));
    for (const auto& [key, version] : hits) {
      found.insert(key);
      embeddings.insert(embedding_key(version));
    }
  }
  Targets t;
  t.node_keys.assign(found.begin(), found.end());
  t.embedding_keys.assign(embeddings.begin(), embeddings.end());
  for (const ProllyKey& key : found) t.found.insert(node_id_of(key));
  return t;
}

// Rewrites commits without the targets, each once, parents first; every tree root is
// rewritten once whatever the number of commits sharing it.
class CommitRewriter {
 public:
  CommitRewriter(Blockstore& store, const Targets& targets) : store_(store), t_(targets) {
    for (const ProllyKey& key : t_.node_keys) purged_.insert(node_id_of(key));
  }

  // The commit's replacement Cid (itself when it holds nothing of the targets and its
  // parents are unchanged).
  Result<Cid> rewrite(const Cid& cid, const Commit& old) {
    Commit next = old;
    for (Cid& parent : next.parents) parent = mapped(parent);
    VESK_TRY(nodes, rewrite_nodes(old.nodes));
    next.nodes = nodes;
    VESK_TRY(edges, rewrite_edges(old));
    next.edges = edges;
    if (old.embeddings) {
      VESK_TRY(sidecar, rewrite_sidecar(*old.embeddings));
      next.embeddings = sidecar;
    }
    if (old.indexes && (next.nodes != old.nodes || next.edges != old.edges)) {
      VESK_TRY(indexes, rewrite_indexes(*old.indexes, old, next));
      next.indexes = indexes;
    }
    if (next == old) return cid;
    VESK_TRY(written, store_encoded(store_, encode_commit(next)));
    commits_.emplace(cid, written);
    return written;
  }

  Cid mapped(const Cid& commit) const {
    auto it = commits_.find(commit);
    return it == commits_.end() ? commit : it->second;
  }
  size_t rewritten() const { return commits_.size(); }

 private:
  Result<Cid> rewrite_nodes(const Cid& root) {
    if (auto it = nodes_.find(root); it != nodes_.end()) return it->second;
    VESK_TRY(hits, present(store_, root, t_.node_keys));
    VESK_TRY(next, prolly::apply_edits(store_, root, {}, keys_of(hits)));
    nodes_.emplace(root, next);
    return next;
  }

  Result<Cid> rewrite_sidecar(const Cid& root) {
    if (auto it = sidecars_.find(root); it != sidecars_.end()) return it->second;
    VESK_TRY(hits, present(store_, root, t_.embedding_keys));
    VESK_TRY(next, prolly::apply_edits(store_, root, {}, keys_of(hits)));
    sidecars_.emplace(root, next);
    return next;
  }

  // An index set is derived once per (set, node map, edge map): commits that share all
  // three, as a run of commits that only touch other data does, share the result.
  Result<Cid> rewrite_indexes(const Cid& set, const Commit& old, const Commit& next) {
    const std::tuple<Cid, Cid, Cid> key{set, old.nodes, old.edges};
    if (auto it = indexes_.find(key); it != indexes_.end()) return it->second;
    VESK_TRY(rewritten, update_index_set(store_, IndexedMaps{set, old.nodes, old.edges},
                                         next.nodes, next.edges));
    indexes_.emplace(key, rewritten);
    return rewritten;
  }

  Result<Cid> rewrite_edges(const Commit& commit) {
    if (auto it = edges_.find(commit.edges); it != edges_.end()) return it->second;
    VESK_TRY(doomed, edges_at(commit));
    VESK_TRY(next, prolly::apply_edits(store_, commit.edges, {}, doomed));
    edges_.emplace(commit.edges, next);
    return next;
  }

  // The keys of the commit's edges with an end among the targets: through its adjacency
  // trees when it has an index set, else by a walk of its edge map.
  Result<std::set<ProllyKey>> edges_at(const Commit& commit) {
    std::set<ProllyKey> out;
    if (t_.node_keys.empty()) return out;
    if (!commit.indexes) {
      VESK_TRY(cursor, prolly::Cursor::open(store_, commit.edges));
      while (true) {
        VESK_TRY(item, cursor.next());
        if (!item) break;
        VESK_TRY(edge, load_edge(store_, item->second));
        if (purged_.contains(edge.src) || purged_.contains(edge.dst)) out.insert(item->first);
      }
      return out;
    }
    VESK_TRY(set, load_index_set(store_, *commit.indexes));
    std::vector<Cid> edge_cids;
    if (set.outgoing) {
      VESK_TRY(buckets, present(store_, *set.outgoing, t_.node_keys));
      for (const auto& [key, bucket_cid] : buckets) {
        VESK_TRY(bucket, load_adjacency_bucket(store_, bucket_cid));
        for (const AdjacencyEntry& e : bucket.edges) edge_cids.push_back(e.edge);
      }
    }
    if (set.incoming) {
      VESK_TRY(buckets, present(store_, *set.incoming, t_.node_keys));
      for (const auto& [key, bucket_cid] : buckets) {
        VESK_TRY(bucket, load_incoming_adjacency_bucket(store_, bucket_cid));
        for (const IncomingAdjacencyEntry& e : bucket.edges) edge_cids.push_back(e.edge);
      }
    }
    for (const Cid& cid : edge_cids) {
      VESK_TRY(edge, load_edge(store_, cid));
      out.insert(node_key(edge.id));
    }
    return out;
  }

  Blockstore& store_;
  const Targets& t_;
  std::set<StableId> purged_;
  std::map<Cid, Cid> commits_, nodes_, edges_, sidecars_;
  std::map<std::tuple<Cid, Cid, Cid>, Cid> indexes_;
};

// The view naming the rewritten commits, without the targets' tombstones and without
// an operation map: a map an earlier view carried links to operations this rewrite
// replaces (which hold the targets); the new head's view carries the composed map.
View rewrite_view(const View& old, const CommitRewriter& commits, const Targets& t) {
  View next = with_commits_mapped(old, [&](const Cid& cid) { return commits.mapped(cid); });
  for (const StableId& id : t.found) next.tombstones.erase(id);
  next.extra.erase(kOpMapKey);
  return next;
}

Value purge_record(const Targets& t, const std::optional<std::string>& reason) {
  Value::List nodes;
  for (const StableId& id : t.found)
    nodes.push_back(Value::bytes(std::string(reinterpret_cast<const char*>(id.bytes.data()),
                                             id.bytes.size())));
  return Value::map({{"nodes", Value::list(std::move(nodes))},
                     {"reason", reason ? Value::text(*reason) : Value::null()}});
}

}  // namespace

std::vector<StableId> purged_by(const Commit& commit) {
  std::vector<StableId> out;
  auto it = commit.extra.find(kPurgeKey);
  if (it == commit.extra.end() || it->second.kind() != Value::Kind::kMap) return out;
  auto nodes = it->second.as_map().find("nodes");
  if (nodes == it->second.as_map().end() || nodes->second.kind() != Value::Kind::kList) return out;
  for (const Value& v : nodes->second.as_list()) {
    if (v.kind() != Value::Kind::kBytes) continue;
    auto id = StableId::from_bytes(as_bytes(v.as_bytes()));
    if (id) out.push_back(*id);
  }
  return out;
}

std::optional<std::string> purge_reason(const Commit& commit) {
  auto it = commit.extra.find(kPurgeKey);
  if (it == commit.extra.end() || it->second.kind() != Value::Kind::kMap) return std::nullopt;
  auto reason = it->second.as_map().find("reason");
  if (reason == it->second.as_map().end() || reason->second.kind() != Value::Kind::kText)
    return std::nullopt;
  return reason->second.as_text();
}

Result<PurgeResult> purge_nodes(const ReadonlyRepo& base, const PurgeRequest& request) {
  PurgeResult result;
  Blockstore& backing = *base.blockstore();
  VESK_TRY(graph, load_history_graph(backing, base.op_id()));
  VESK_TRY(targets, find_targets(backing, graph, request.nodes));
  for (const StableId& id : request.nodes)
    if (!targets.found.contains(id)) result.unknown.push_back(id);
  if (!result.unknown.empty() || !base.head_commit()) return result;

  std::optional<StagingBlockstore> staging;
  if (backing.batches_writes()) staging.emplace(base.blockstore());
  Blockstore& store = staging ? static_cast<Blockstore&>(*staging) : backing;

  CommitRewriter commits(store, targets);
  for (const auto& [cid, commit] : graph.commits) VESK_CHECK(commits.rewrite(cid, commit));

  std::map<Cid, Cid> views;  // old view -> new
  for (const auto& [cid, view] : graph.views) {
    View next = rewrite_view(view, commits, targets);
    if (next == view) continue;
    VESK_TRY(written, store_encoded(store, encode_view(next)));
    views.emplace(cid, written);
  }
  std::map<Cid, Cid> ops;  // old operation -> new
  auto mapped_op = [&](const Cid& op) {
    auto it = ops.find(op);
    return it == ops.end() ? op : it->second;
  };
  for (const auto& [cid, op] : graph.operations) {
    Operation next = op;
    for (Cid& parent : next.parents) parent = mapped_op(parent);
    if (auto v = views.find(op.view); v != views.end()) next.view = v->second;
    if (next == op) continue;
    VESK_TRY(written, store_encoded(store, encode_operation(next)));
    ops.emplace(cid, written);
  }
  result.commits_rewritten = commits.rewritten();
  result.operations_rewritten = ops.size();

  // The purge operation on top of the rewritten head.
  const uint64_t time = request.time ? *request.time : now_micros();
  View head_view = rewrite_view(base.view(), commits, targets);
  const Cid top = head_view.heads.front();  // the rewritten head commit
  VESK_TRY(record, load_commit(store, top));
  record.parents = {top};
  record.change_id = StableId::generate();
  record.author = request.author;
  record.agent_id.reset();
  record.task_id.reset();
  record.message = request.message;
  record.time = time;
  record.signature.reset();
  record.extra = {{kPurgeKey, purge_record(targets, request.reason)}};
  VESK_TRY(record_cid, store_encoded(store, encode_commit(record)));

  VESK_TRY(previous_map, op_map_of(base.view()));
  VESK_TRY(op_map, compose_op_map(store, previous_map, ops));
  head_view.heads.front() = record_cid;
  head_view.extra.insert_or_assign(kOpMapKey, Value::link(op_map));
  VESK_TRY(view_cid, store_encoded(store, encode_view(head_view)));

  Operation op;
  op.parents = {mapped_op(base.op_id())};
  op.view = view_cid;
  op.author = request.author;
  op.time = time;
  op.description = "purge: " + request.message;
  VESK_TRY(op_cid, store_encoded(store, encode_operation(op)));

  const Cid old_head = base.op_id();
  std::span<const Cid> old_heads(&old_head, 1);
  if (staging) {
    VESK_CHECK(staging->flush_with_head(*base.op_heads(), op_cid, old_heads));
  } else {
    VESK_CHECK(base.op_heads()->update(op_cid, old_heads));
  }
  result.op_id = op_cid;
  VESK_TRY(gc, collect_garbage(backing, *base.op_heads()));
  result.gc = gc;
  // Derived records (dense copies, lexical vectors) were made from the old content:
  // they go whole and are made again from the new history when next needed.
  if (auto derived = backing.derived_store()) VESK_CHECK(derived->clear());
  VESK_TRY(cleared, backing.clear_free_space());
  result.space_cleared = cleared;
  return result;
}

}  // namespace vesk
