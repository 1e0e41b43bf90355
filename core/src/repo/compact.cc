#include "vesk/repo/compact.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "repo/history_graph.h"
#include "repo/store_encoded.h"
#include "util/clock.h"
#include "vesk/objects/load.h"
#include "vesk/repo/op_map.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {
namespace {

// The strict ancestors of `from` through `parents_of` (objects absent from `by_id` end
// the walk there).
template <class T>
std::set<Cid> ancestors_of(const std::map<Cid, const T*>& by_id, const std::vector<Cid>& from) {
  std::set<Cid> out;
  std::vector<Cid> stack;
  auto push_parents = [&](const Cid& cid) {
    auto it = by_id.find(cid);
    if (it == by_id.end()) return;
    for (const Cid& parent : it->second->parents) stack.push_back(parent);
  };
  for (const Cid& cid : from) push_parents(cid);
  while (!stack.empty()) {
    Cid cid = stack.back();
    stack.pop_back();
    if (out.insert(cid).second) push_parents(cid);
  }
  return out;
}

template <class T>
std::map<Cid, const T*> index_of(const std::vector<std::pair<Cid, T>>& objects) {
  std::map<Cid, const T*> out;
  for (const auto& [cid, object] : objects) out.emplace(cid, &object);
  return out;
}

// Commits of the kept history: those the kept views name and their ancestors, except
// the ones older than the state at `before` (`dropped`).
std::set<Cid> kept_commits(const std::map<Cid, const Commit*>& commits,
                           const std::vector<Cid>& named, const std::set<Cid>& dropped) {
  std::set<Cid> kept;
  std::vector<Cid> stack(named.begin(), named.end());
  while (!stack.empty()) {
    Cid cid = stack.back();
    stack.pop_back();
    if (!kept.insert(cid).second) continue;
    auto it = commits.find(cid);
    if (it == commits.end()) continue;
    for (const Cid& parent : it->second->parents)
      if (!dropped.contains(parent)) stack.push_back(parent);
  }
  return kept;
}

// How many operations a marker stands for (0 for anything else).
uint64_t marker_operations(const Operation& op) {
  auto it = op.extra.find(kCompactedKey);
  if (it == op.extra.end() || it->second.kind() != Value::Kind::kMap) return 0;
  auto count = it->second.as_map().find("operations");
  if (count == it->second.as_map().end() || count->second.kind() != Value::Kind::kInt ||
      count->second.as_int() < 0)
    return 0;
  return uint64_t(count->second.as_int());
}

Value marker_record(uint64_t operations, const Cid& before) {
  return Value::map({{"operations", Value::integer(int64_t(operations))},
                     {"before", Value::text(before.to_text())}});
}

// Rewrites the history of `base` without `dropped_ops`, the ancestors of
// `request.before`, and moves the head to the operation that records it.
Status rewrite_history(const ReadonlyRepo& base, const HistoryGraph& graph,
                       const std::map<Cid, const Operation*>& ops_by_id,
                       const CompactRequest& request, const std::set<Cid>& dropped_ops,
                       CompactReport& report) {
  Blockstore& backing = *base.blockstore();
  const auto commits_by_id = index_of(graph.commits);
  const Operation& before_op = *ops_by_id.at(request.before);

  // The commits older than the state at `before` (its heads) go; what the kept views
  // name stays.
  const std::vector<Cid>& roots = graph.views.at(before_op.view).heads;
  std::set<Cid> older = ancestors_of(commits_by_id, roots);
  for (const Cid& root : roots) older.erase(root);
  // A kept view may still name an older commit through a ref ("refs/heads/main" names
  // the first commit of a repository): it names the first commit of the compacted
  // history, the state at `before`, instead.
  auto surviving = [&](const Cid& commit) { return older.contains(commit) ? roots.front() : commit; };
  std::vector<Cid> named;
  for (const auto& [cid, op] : graph.operations) {
    if (dropped_ops.contains(cid)) continue;
    for (const Cid& commit : commits_named_by(graph.views.at(op.view)))
      named.push_back(surviving(commit));
  }
  const std::set<Cid> kept = kept_commits(commits_by_id, named, older);

  std::optional<StagingBlockstore> staging;
  if (backing.batches_writes()) staging.emplace(base.blockstore());
  Blockstore& store = staging ? static_cast<Blockstore&>(*staging) : backing;

  // Commits, parents first: the links to dropped parents go, the rest follow the map.
  std::map<Cid, Cid> commits;
  auto mapped_commit = [&](const Cid& cid) {
    auto it = commits.find(surviving(cid));
    return it == commits.end() ? surviving(cid) : it->second;
  };
  for (const auto& [cid, commit] : graph.commits) {
    if (!kept.contains(cid)) continue;
    Commit next = commit;
    next.parents.clear();
    for (const Cid& parent : commit.parents)
      if (kept.contains(parent)) next.parents.push_back(mapped_commit(parent));
    if (next == commit) continue;
    VESK_TRY(written, store_encoded(store, encode_commit(next)));
    commits.emplace(cid, written);
  }
  report.commits_removed = graph.commits.size() - kept.size();
  // An earlier compaction's marker among the dropped operations is replaced, and the
  // new marker stands for what it stood for too.
  uint64_t represented = 0;
  for (const Cid& dropped : dropped_ops) {
    const Operation& op = *ops_by_id.at(dropped);
    if (is_compaction_marker(op)) {
      represented += marker_operations(op);
    } else {
      ++report.operations_removed;
    }
  }
  represented += report.operations_removed;

  // Views name the rewritten commits. Only the new head's view carries the operation
  // map: a map a historical view carried links to operations this rewrite replaces.
  std::map<Cid, Cid> views;
  auto rewritten_view = [&](const View& view) {
    View next = with_commits_mapped(view, mapped_commit);
    next.extra.erase(kOpMapKey);
    return next;
  };
  for (const auto& [cid, view] : graph.views) {
    View next = rewritten_view(view);
    if (next == view) continue;
    VESK_TRY(written, store_encoded(store, encode_view(next)));
    views.emplace(cid, written);
  }
  auto mapped_view = [&](const Cid& cid) {
    auto it = views.find(cid);
    return it == views.end() ? cid : it->second;
  };

  // The marker: the state at `before`, no parents, in place of every dropped operation.
  Operation marker;
  marker.view = mapped_view(before_op.view);
  marker.author = "vesk";
  marker.time = before_op.time;
  marker.description = "compacted: " + std::to_string(represented) + " operations before " +
                       request.before.to_text();
  marker.extra.emplace(kCompactedKey, marker_record(represented, request.before));
  VESK_TRY(marker_cid, store_encoded(store, encode_operation(marker)));

  std::map<Cid, Cid> ops;  // old operation -> its replacement
  for (const Cid& dropped : dropped_ops) ops.emplace(dropped, marker_cid);
  const Cid head = base.op_id();
  VESK_TRY(previous_map, op_map_of(base.view()));
  for (const auto& [cid, op] : graph.operations) {
    if (dropped_ops.contains(cid)) continue;
    Operation next = op;
    next.parents.clear();
    bool to_marker = false;
    for (const Cid& parent : op.parents) {
      if (dropped_ops.contains(parent)) {
        to_marker = true;
      } else {
        next.parents.push_back(ops.contains(parent) ? ops.at(parent) : parent);
      }
    }
    if (to_marker) next.parents.insert(next.parents.begin(), marker_cid);
    next.view = mapped_view(op.view);
    if (next == op) continue;
    VESK_TRY(written, store_encoded(store, encode_operation(next)));
    ops.emplace(cid, written);
  }
  const Cid rewritten_head = ops.contains(head) ? ops.at(head) : head;

  // The compaction is recorded by one operation on top, whose view carries the
  // composed map: every earlier entry and this rewrite's, the old head's included.
  VESK_TRY(op_map, compose_op_map(store, previous_map, ops));
  View head_view = rewritten_view(base.view());
  head_view.extra.insert_or_assign(kOpMapKey, Value::link(op_map));
  VESK_TRY(view_cid, store_encoded(store, encode_view(head_view)));
  Operation record;
  record.parents = {rewritten_head};
  record.view = view_cid;
  record.author = "vesk";
  record.time = request.time ? *request.time : now_micros();
  record.description = "compact: " + std::to_string(report.operations_removed) +
                       " operations before " + request.before.to_text();
  VESK_TRY(new_head, store_encoded(store, encode_operation(record)));

  const Cid old_heads[] = {head};
  if (staging) {
    VESK_CHECK(staging->flush_with_head(*base.op_heads(), new_head, old_heads));
  } else {
    VESK_CHECK(base.op_heads()->update(new_head, old_heads));
  }
  report.op_id = new_head;
  return {};
}

}  // namespace

bool is_compaction_marker(const Operation& op) { return op.extra.contains(kCompactedKey); }

Result<std::optional<std::pair<Cid, Operation>>> compaction_marker(const Blockstore& store,
                                                                   const Cid& from) {
  std::set<Cid> seen{from};
  std::vector<Cid> stack{from};
  while (!stack.empty()) {
    Cid cid = stack.back();
    stack.pop_back();
    VESK_TRY(op, load_operation(store, cid));
    if (is_compaction_marker(op)) return std::optional(std::pair(cid, std::move(op)));
    for (const Cid& parent : op.parents)
      if (seen.insert(parent).second) stack.push_back(parent);
  }
  return std::optional<std::pair<Cid, Operation>>();
}

Result<CompactReport> compact_history(const ReadonlyRepo& base, const CompactRequest& request) {
  CompactReport report;
  Blockstore& backing = *base.blockstore();
  VESK_TRY(graph, load_history_graph(backing, base.op_id()));
  const auto ops_by_id = index_of(graph.operations);
  if (!ops_by_id.contains(request.before)) {
    report.not_in_history = true;
    return report;
  }
  const std::set<Cid> dropped = ancestors_of(ops_by_id, {request.before});
  // Only an earlier compaction's marker before `before`: the history is compact already.
  const bool only_marker = std::all_of(dropped.begin(), dropped.end(), [&](const Cid& cid) {
    return is_compaction_marker(*ops_by_id.at(cid));
  });
  if (!only_marker)
    VESK_CHECK(rewrite_history(base, graph, ops_by_id, request, dropped, report));
  // Also when nothing was older than `before`: what an earlier compaction left (a
  // storage another process held open) is done now.
  VESK_TRY(gc, collect_garbage(backing, *base.op_heads()));
  report.gc = gc;
  VESK_TRY(storage, backing.compact_storage());
  report.storage = std::move(storage);
  return report;
}

}  // namespace vesk
