/*
 * Loads every operation, view and commit reachable from one operation, with parents before
 * children, and lists or rewrites the commits a view names. load_history_graph orders the
 * operations, loads each distinct view once while collecting the commits it names, then orders
 * those commits and their ancestors.
 */
#include "repo/history_graph.h"

#include <functional>
#include <set>

#include "vesk/objects/load.h"

namespace vesk {
namespace {

// Orders the objects reachable from `roots` so that each comes after everything
// `parents` gives for it (a post-order of an explicit-stack depth-first walk, so a
// history of any length needs no deep recursion). `load` reads an object once.
template <class T>
Result<std::vector<std::pair<Cid, T>>> parents_first(
    const std::vector<Cid>& roots, const std::function<Result<T>(const Cid&)>& load,
    const std::function<const std::vector<Cid>&(const T&)>& parents) {
  // An object stays in `loaded` only until it is emitted. It is then moved out and erased, and
  // `emitted` keeps it from being loaded again.
  std::map<Cid, T> loaded;
  std::set<Cid> emitted;
  std::vector<std::pair<Cid, T>> out;
  // (object, whether its parents were pushed already)
  std::vector<std::pair<Cid, bool>> stack;
  for (const Cid& root : roots) stack.emplace_back(root, false);
  while (!stack.empty()) {
    // An unexpanded entry returns as expanded beneath its parents, so it is emitted after them.
    // Example: A has parents B and C, and C has parent B. The order is B, C, A, and the extra B
    // entry is skipped.
    auto [cid, expanded] = stack.back();
    stack.pop_back();
    if (emitted.contains(cid)) continue;
    auto it = loaded.find(cid);
    if (it == loaded.end()) {
      VESK_TRY(object, load(cid));
      it = loaded.emplace(cid, std::move(object)).first;
    }
    if (expanded) {
      emitted.insert(cid);
      out.emplace_back(cid, std::move(it->second));
      loaded.erase(it);
      continue;
    }
    stack.emplace_back(cid, true);
    for (const Cid& parent : parents(it->second))
      if (!emitted.contains(parent)) stack.emplace_back(parent, false);
  }
  return out;
}

}  // namespace

// First-seen order: heads, local refs, remote refs, working copy. A conflicted ref adds its adds,
// then its removes, and the set drops repeats.
std::vector<Cid> commits_named_by(const View& view) {
  std::set<Cid> seen;
  std::vector<Cid> out;
  auto add = [&](const Cid& cid) {
    if (seen.insert(cid).second) out.push_back(cid);
  };
  auto add_target = [&](const RefTarget& target) {
    if (const Cid* normal = target.target()) {
      add(*normal);
      return;
    }
    const auto& conflicted = std::get<RefTarget::Conflicted>(target.value);
    for (const Cid& cid : conflicted.adds) add(cid);
    for (const Cid& cid : conflicted.removes) add(cid);
  };
  for (const Cid& head : view.heads) add(head);
  for (const auto& [name, target] : view.refs) add_target(target);
  for (const auto& [remote, refs] : view.remote_refs)
    for (const auto& [name, target] : refs) add_target(target);
  if (view.wc_commit) add(*view.wc_commit);
  return out;
}

// Copies the view and maps each commit in place. Refs keep their kind and order, and repeats that
// the mapping creates stay.
View with_commits_mapped(const View& view, const std::function<Cid(const Cid&)>& mapped) {
  auto map_target = [&](const RefTarget& target) {
    if (const Cid* normal = target.target()) return RefTarget::normal(mapped(*normal));
    auto conflicted = std::get<RefTarget::Conflicted>(target.value);
    for (Cid& cid : conflicted.adds) cid = mapped(cid);
    for (Cid& cid : conflicted.removes) cid = mapped(cid);
    return RefTarget::conflicted(std::move(conflicted.adds), std::move(conflicted.removes));
  };
  View next = view;
  for (Cid& head : next.heads) head = mapped(head);
  for (auto& [name, target] : next.refs) target = map_target(target);
  for (auto& [remote, refs] : next.remote_refs)
    for (auto& [name, target] : refs) target = map_target(target);
  if (next.wc_commit) next.wc_commit = mapped(*next.wc_commit);
  return next;
}

Result<HistoryGraph> load_history_graph(const Blockstore& store, const Cid& from) {
  HistoryGraph graph;
  VESK_TRY(operations,
           parents_first<Operation>(
               {from}, [&](const Cid& cid) { return load_operation(store, cid); },
               [](const Operation& op) -> const std::vector<Cid>& { return op.parents; }));
  std::vector<Cid> named;
  for (const auto& [cid, op] : operations) {
    // Each distinct view is loaded once. `named` can repeat a commit across views; the second
    // parents_first emits it once.
    if (graph.views.contains(op.view)) continue;
    VESK_TRY(view, load_view(store, op.view));
    for (const Cid& commit : commits_named_by(view)) named.push_back(commit);
    graph.views.emplace(op.view, std::move(view));
  }
  graph.operations = std::move(operations);
  VESK_TRY(commits,
           parents_first<Commit>(
               named, [&](const Cid& cid) { return load_commit(store, cid); },
               [](const Commit& c) -> const std::vector<Cid>& { return c.parents; }));
  graph.commits = std::move(commits);
  return graph;
}

}  // namespace vesk
