/*
 * Answers history questions over the operations reachable from one operation: a newest-first log
 * with commit messages, the operation in effect at a time, the node and edge changes between two
 * commits, and the versions of one node. Each query loads an OperationGraph, walks its ordered()
 * list, and reads heads and commits through a per-query Heads cache. node_history also uses one
 * KeyLookup, so chunks shared by many commits are read once.
 */
#include "vesk/repo/history.h"

#include <algorithm>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>

#include "index/keys.h"
#include "prolly/cursor.h"
#include "prolly/diff.h"
#include "prolly/load.h"
#include "vesk/objects/load.h"
#include "vesk/repo/purge.h"

namespace vesk {
namespace {

// The operations reachable from one operation, loaded once each, and their log order.
class OperationGraph {
 public:
  // Iterative depth-first walk over parents links. An operation reached along several paths is
  // loaded once, because the contains check skips it. `from_` is set only after every load
  // succeeds, so ordered() is meaningful only after a successful load.
  [[nodiscard]] Status load(const Blockstore& store, const Cid& from) {
    std::vector<Cid> stack{from};
    while (!stack.empty()) {
      Cid cid = stack.back();
      stack.pop_back();
      if (ops_.contains(cid)) continue;
      VESK_TRY(op, load_operation(store, cid));
      for (const Cid& parent : op.parents) stack.push_back(parent);
      ops_.emplace(cid, std::move(op));
    }
    from_ = from;
    return {};
  }

  // Throws std::out_of_range for a Cid the load did not reach. Each parent of a loaded operation
  // was pushed and loaded, so parents are always present.
  const Operation& operation(const Cid& cid) const { return ops_.at(cid); }

  // Kahn's order over child -> parent links: an operation is ready once all its children
  // in the graph are out; the ready one with the latest time (then smallest Cid) goes
  // next. Repeated parents of one operation count once.
  std::vector<Cid> ordered() const {
    // Counts how many distinct operations in the graph name each operation as a parent. The walk's
    // start gets no count and begins ready.
    std::unordered_map<Cid, size_t, CidHash> children;
    for (const auto& [cid, op] : ops_) {
      for (const Cid& parent : distinct(op.parents)) ++children[parent];
    }
    auto later = [&](const Cid& a, const Cid& b) {  // true when b goes before a
      uint64_t ta = ops_.at(a).time, tb = ops_.at(b).time;
      return ta != tb ? ta < tb : b < a;
    };
    // Example: `from` A (time 30) has parents B (20) and C (25), and both have parent D (10). D
    // starts at 2. Popping A readies B and C; C goes first for its later time, then B brings D to
    // 0, giving A, C, B, D.
    std::priority_queue<Cid, std::vector<Cid>, decltype(later)> ready(later);
    ready.push(from_);
    std::vector<Cid> out;
    out.reserve(ops_.size());
    while (!ready.empty()) {
      Cid cid = ready.top();
      ready.pop();
      out.push_back(cid);
      for (const Cid& parent : distinct(ops_.at(cid).parents)) {
        if (--children[parent] == 0) ready.push(parent);
      }
    }
    return out;
  }

 private:
  // Counting and decrementing both use the deduplicated list, so a parent listed twice is counted
  // and released once and can still reach zero.
  static std::vector<Cid> distinct(std::vector<Cid> cids) {
    std::sort(cids.begin(), cids.end());
    cids.erase(std::unique(cids.begin(), cids.end()), cids.end());
    return cids;
  }

  std::unordered_map<Cid, Operation, CidHash> ops_;
  Cid from_;
};

// Head commits of operations, each view and commit loaded at most once.
class Heads {
 public:
  explicit Heads(const Blockstore& store) : store_(store) {}

  // The first head of the operation's view, if any.
  [[nodiscard]] Result<std::optional<Cid>> head_of(const Cid& op_id, const Operation& op) {
    // Cached per operation Cid, including an empty view, so an operation read as the parent of
    // many children loads its view once.
    if (auto it = heads_.find(op_id); it != heads_.end()) return it->second;
    VESK_TRY(view, load_view(store_, op.view));
    std::optional<Cid> head;
    if (!view.heads.empty()) head = view.heads.front();
    heads_.emplace(op_id, head);
    return head;
  }

  [[nodiscard]] Result<std::shared_ptr<const Commit>> commit(const Cid& cid) {
    // Returns the cached shared pointer, so each commit is decoded once per Heads.
    if (auto it = commits_.find(cid); it != commits_.end()) return it->second;
    VESK_TRY(loaded, load_commit(store_, cid));
    auto shared = std::make_shared<const Commit>(std::move(loaded));
    commits_.emplace(cid, shared);
    return shared;
  }

 private:
  const Blockstore& store_;
  std::unordered_map<Cid, std::optional<Cid>, CidHash> heads_;
  std::unordered_map<Cid, std::shared_ptr<const Commit>, CidHash> commits_;
};

// The value of one key in prolly trees, remembered per chunk: the value under a chunk
// depends only on the chunk's Cid, so trees that share the subtree holding the key (the
// commits of a long history mostly do) answer from the memo after one root chunk.
class KeyLookup {
 public:
  KeyLookup(const Blockstore& store, const ProllyKey& key) : store_(store), key_(key) {}

  // Walks from `root` toward the only chunk that can hold the key, recording the path. It stops at
  // a memoized chunk, at a leaf, or at an interior chunk without children (no value). Every chunk
  // on the path then gets the same answer, absence included. A load error or an over-deep tree
  // returns before any memo write.
  [[nodiscard]] Result<std::optional<Cid>> in(const Cid& root) {
    std::vector<Cid> path;
    Cid cid = root;
    std::optional<Cid> value;
    while (true) {
      if (auto it = memo_.find(cid); it != memo_.end()) {
        value = it->second;
        break;
      }
      // Bounds the descent by the tree height limit, so a chunk chain that never reaches a leaf
      // ends in an error rather than a loop.
      if (path.size() >= prolly::kMaxTreeHeight) return fail(prolly::too_deep_error());
      path.push_back(cid);
      VESK_TRY(chunk, prolly::load_chunk(store_, cid));
      if (chunk.leaf) {
        // Binary search relies on leaf entries being sorted by key; only an exact key match gives
        // a value.
        auto it = std::lower_bound(
            chunk.entries.begin(), chunk.entries.end(), key_,
            [](const prolly::ProllyEntry& e, const ProllyKey& k) { return e.key < k; });
        if (it != chunk.entries.end() && it->key == key_) value = it->value;
        break;
      }
      if (chunk.children.empty()) break;
      // The child that the last boundary at or below the key opens.
      size_t i = size_t(std::upper_bound(chunk.boundaries.begin(), chunk.boundaries.end(), key_) -
                        chunk.boundaries.begin());
      // Example: boundaries [b0, b1, b2] with b1 <= key < b2 give i = 2. An index past the last
      // child is clamped to the last child.
      if (i >= chunk.children.size()) i = chunk.children.size() - 1;
      cid = chunk.children[i];
    }
    for (const Cid& c : path) memo_.emplace(c, value);
    return value;
  }

 private:
  const Blockstore& store_;
  const ProllyKey key_;
  std::unordered_map<Cid, std::optional<Cid>, CidHash> memo_;
};

// An entry with no old value is an addition and one with no new value a removal; otherwise it is a
// change. The key becomes a StableId through node_id_of.
void classify(MapChanges& out, const prolly::DiffEntry& e) {
  StableId id = node_id_of(e.key);
  if (!e.old_value) {
    out.added.push_back(id);
  } else if (!e.new_value) {
    out.removed.push_back(id);
  } else {
    out.changed.push_back(id);
  }
}

// Every key of the map under `root`, appended to `ids`.
Status all_keys(const Blockstore& store, const Cid& root, std::vector<StableId>& ids) {
  // Reads the whole map in cursor order until next() gives no item. It serves the diff sides that
  // have no tree, where every key counts as added or removed.
  VESK_TRY(cursor, prolly::Cursor::open(store, root));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) return {};
    ids.push_back(node_id_of(item->first));
  }
}

// Both roots give a tree diff that visits only differing entries, sharing `chunks`. Only `to`
// lists every key as added, only `from` every key as removed, and neither gives empty changes.
Result<MapChanges> diff_maps(const Blockstore& store, const std::optional<Cid>& from,
                             const std::optional<Cid>& to, prolly::SharedChunkCache* chunks) {
  MapChanges out;
  if (from && to) {
    auto visit = [&](const prolly::DiffEntry& e) -> Status {
      classify(out, e);
      return {};
    };
    VESK_CHECK(prolly::diff_trees(store, *from, *to, visit, chunks));
  } else if (to) {
    VESK_CHECK(all_keys(store, *to, out.added));
  } else if (from) {
    VESK_CHECK(all_keys(store, *from, out.removed));
  }
  return out;
}

}  // namespace

// Newest first by ordered(), cut to `limit` entries; a limit of 0 gives an empty log. An entry
// shows its head commit's message only when no parent has the same head. Example: a merge whose
// head equals its second parent's head shows none, while a parentless operation with a head always
// shows one.
Result<std::vector<LogEntry>> operation_log(const Blockstore& store, const Cid& from,
                                            std::optional<size_t> limit) {
  OperationGraph graph;
  VESK_CHECK(graph.load(store, from));
  std::vector<Cid> order = graph.ordered();
  if (limit && *limit < order.size()) order.resize(*limit);

  Heads heads(store);
  std::vector<LogEntry> out;
  out.reserve(order.size());
  for (const Cid& op_id : order) {
    const Operation& op = graph.operation(op_id);
    LogEntry entry{op_id, op, std::nullopt, std::nullopt};
    VESK_TRY(head, heads.head_of(op_id, op));
    entry.head_commit = head;
    if (head) {
      bool inherited = false;
      for (const Cid& parent : op.parents) {
        VESK_TRY(parent_head, heads.head_of(parent, graph.operation(parent)));
        inherited = inherited || parent_head == head;
      }
      if (!inherited) {
        VESK_TRY(commit, heads.commit(*head));
        entry.message = commit->message;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Keeps the operation with the greatest time not past `time`. `!best` lets an operation at time 0
// win, and the strict `>` keeps the first one in log order among equal times. Gives nothing when
// every operation is later.
Result<std::optional<Cid>> operation_at_time(const Blockstore& store, const Cid& from,
                                             uint64_t time) {
  OperationGraph graph;
  VESK_CHECK(graph.load(store, from));
  std::optional<Cid> best;
  uint64_t best_time = 0;
  for (const Cid& op_id : graph.ordered()) {
    uint64_t t = graph.operation(op_id).time;
    if (t <= time && (!best || t > best_time)) {
      best = op_id;
      best_time = t;
    }
  }
  return best;
}

Result<CommitDiff> diff_commits(const Blockstore& store, const Commit* from, const Commit* to,
                                prolly::SharedChunkCache* chunks) {
  // A null commit gives no root, so a null `from` reports everything in `to` as added and two
  // nulls report nothing.
  auto root = [](const Commit* c, Cid Commit::*field) {
    return c ? std::optional<Cid>(c->*field) : std::nullopt;
  };
  CommitDiff out;
  VESK_TRY(nodes, diff_maps(store, root(from, &Commit::nodes), root(to, &Commit::nodes), chunks));
  VESK_TRY(edges, diff_maps(store, root(from, &Commit::edges), root(to, &Commit::edges), chunks));
  out.nodes = std::move(nodes);
  out.edges = std::move(edges);
  return out;
}

namespace {

// When `op` made a purge commit naming `id` (its head commit is not its first
// parent's), the reason that commit records (nothing when it gives none).
Result<std::optional<std::optional<std::string>>> purge_of(Heads& heads,
                                                           const OperationGraph& graph,
                                                           const Cid& op_id, const StableId& id) {
  const Operation& op = graph.operation(op_id);
  using Found = std::optional<std::optional<std::string>>;
  // Outer empty means no purge of `id` here: no head, the same head as the first parent, or `id`
  // not among purged_by. A parentless operation skips the parent check.
  VESK_TRY(head, heads.head_of(op_id, op));
  if (!head) return Found();
  if (!op.parents.empty()) {
    VESK_TRY(parent_head, heads.head_of(op.parents.front(), graph.operation(op.parents.front())));
    if (parent_head == head) return Found();
  }
  VESK_TRY(commit, heads.commit(*head));
  const std::vector<StableId> purged = purged_by(*commit);
  if (std::find(purged.begin(), purged.end(), id) == purged.end()) return Found();
  return Found(purge_reason(*commit));
}

}  // namespace

Result<std::vector<NodeVersion>> node_history(const Blockstore& store, const Cid& from,
                                              const StableId& id, std::optional<size_t> limit) {
  OperationGraph graph;
  VESK_CHECK(graph.load(store, from));
  Heads heads(store);
  KeyLookup lookup(store, node_key(id));
  // The node's value at each operation's head commit.
  std::unordered_map<Cid, std::optional<Cid>, CidHash> by_op;
  // Memoized per operation, since each one is read once as itself and again as a parent of each
  // child. An operation without a head gives no value.
  auto value_at = [&](const Cid& op_id) -> Result<std::optional<Cid>> {
    if (auto it = by_op.find(op_id); it != by_op.end()) return it->second;
    VESK_TRY(head, heads.head_of(op_id, graph.operation(op_id)));
    std::optional<Cid> value;
    if (head) {
      VESK_TRY(commit, heads.commit(*head));
      VESK_TRY(found, lookup.in(commit->nodes));
      value = found;
    }
    by_op.emplace(op_id, value);
    return value;
  };

  std::vector<NodeVersion> out;
  for (const Cid& op_id : graph.ordered()) {
    // The limit counts emitted versions, not operations visited; 0 gives none.
    if (limit && out.size() >= *limit) break;
    const Operation& op = graph.operation(op_id);
    VESK_TRY(now, value_at(op_id));
    std::optional<Cid> before;
    bool changed = true;
    // A version needs a value different from every parent's. Example: parents P1 with X and P2
    // with Y, and now Y. After P1, changed is still true; after P2 it is false, so a merge that
    // takes one side's value is not a version.
    for (size_t i = 0; i < op.parents.size(); ++i) {
      VESK_TRY(then, value_at(op.parents[i]));
      if (i == 0) before = then;
      changed = changed && then != now;
    }
    // A parentless operation has nothing to compare against, so it is a version only when the node
    // is present.
    if (op.parents.empty()) changed = now.has_value();
    std::optional<std::optional<std::string>> purge;
    // Unchanged operations are kept only as purges of `id`. Skipped ones do not count against the
    // limit.
    if (!changed) {
      VESK_TRY(purge_reason, purge_of(heads, graph, op_id, id));
      if (!purge_reason) continue;
      purge = std::move(purge_reason);
    }

    NodeVersion version;
    version.op_id = op_id;
    version.time = op.time;
    version.author = op.author;
    VESK_TRY(head, heads.head_of(op_id, op));
    if (head) {
      VESK_TRY(commit, heads.commit(*head));
      version.message = commit->message;
    }
    // A purge takes precedence over the value. Add versus update looks only at the first parent,
    // so a node present only in a later parent is reported as added.
    if (purge) {
      version.event = NodeEvent::kPurge;
      version.reason = std::move(*purge);
    } else if (now) {
      VESK_TRY(node, load_node(store, *now));
      version.node = std::move(node);
      version.event = before ? NodeEvent::kUpdate : NodeEvent::kAdd;
    } else {
      version.event = NodeEvent::kDelete;
    }
    out.push_back(std::move(version));
  }
  return out;
}

}  // namespace vesk
