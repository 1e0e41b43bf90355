#include "repo/merge_fold.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/keys.h"
#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "repo/embedding_merge.h"
#include "repo/map_merge.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

using prolly::ProllyKey;

// How deep the base of a step may recurse through crosswise merges before it settles
// for the commit of the first lowest common ancestor.
constexpr int kMaxBaseDepth = 32;

struct Maps {
  Cid nodes, edges;
  std::optional<Cid> embeddings;
};

Maps maps_of(const Commit& c) { return {c.nodes, c.edges, c.embeddings}; }

// The keys that some step of the fold found written differently.
struct ConflictKeys {
  std::set<ProllyKey> nodes, edges;
  std::set<std::pair<ProllyKey, std::string>> embeddings;  // (sidecar key, model)
};

// The head commit of operation `op_id` with the operation's time; nothing when its view
// names no commit.
Result<std::optional<HeadCommit>> head_commit_of(const Blockstore& store, const Cid& op_id) {
  VESK_TRY(op, load_operation(store, op_id));
  VESK_TRY(view, load_view(store, op.view));
  if (view.heads.empty()) return std::optional<HeadCommit>();
  VESK_TRY(commit, load_commit(store, view.heads.front()));
  return std::optional<HeadCommit>(
      HeadCommit{view.heads.front(), std::move(commit), op.time, op_id});
}

std::vector<const HeadCommit*> oldest_first(std::span<const std::optional<HeadCommit>> heads) {
  std::vector<const HeadCommit*> out;
  for (const auto& h : heads)
    if (h) out.push_back(&*h);
  std::stable_sort(out.begin(), out.end(), [](const HeadCommit* a, const HeadCommit* b) {
    return std::tie(a->op_time, a->op_id) < std::tie(b->op_time, b->op_id);
  });
  return out;
}

class Folder {
 public:
  Folder(Blockstore& store, AncestorIndex& ancestors) : store_(store), ancestors_(ancestors) {}

  // The fold of `heads` (oldest first, at least one); conflicts go to `keys` when given.
  Result<Maps> fold(std::span<const HeadCommit* const> heads, int depth, ConflictKeys* keys) {
    Maps acc = maps_of(heads.front()->commit);
    std::vector<Cid> folded{heads.front()->op_id};
    for (size_t i = 1; i < heads.size(); ++i) {
      VESK_TRY(base, base_of(folded, heads[i]->op_id, depth));
      VESK_TRY(next, step(acc, maps_of(heads[i]->commit), base, keys));
      acc = next;
      folded.push_back(heads[i]->op_id);
    }
    return acc;
  }

 private:
  // The maps that the operations `folded` and the operation `next` both grew from.
  // Crosswise histories meet the same sets of lowest common ancestors again and again
  // while the recursion folds them: each set's base is computed once.
  Result<std::optional<Maps>> base_of(const std::vector<Cid>& folded, const Cid& next,
                                      int depth) {
    const std::vector<Cid> groups[] = {folded, {next}};
    VESK_TRY(lowest, ancestors_.lowest_common(groups));
    if (auto known = bases_.find(lowest); known != bases_.end()) return known->second;
    VESK_TRY(base, base_of_lowest(lowest, depth));
    bases_.emplace(std::move(lowest), base);
    return base;
  }

  Result<std::optional<Maps>> base_of_lowest(const std::vector<Cid>& lowest, int depth) {
    if (lowest.empty()) return std::optional<Maps>();
    if (lowest.size() == 1 || depth >= kMaxBaseDepth) {
      VESK_TRY(head, head_commit_of(store_, lowest.front()));
      if (!head) return std::optional<Maps>();
      return std::optional<Maps>(maps_of(head->commit));
    }
    std::vector<std::optional<HeadCommit>> commits;
    for (const Cid& op : lowest) {
      VESK_TRY(head, head_commit_of(store_, op));
      commits.push_back(std::move(head));
    }
    const std::vector<const HeadCommit*> ordered = oldest_first(commits);
    if (ordered.empty()) return std::optional<Maps>();
    VESK_TRY(merged, fold(ordered, depth + 1, nullptr));
    return std::optional<Maps>(merged);
  }

  // `acc` and `next` merged against `base` (united without one); `next` is the later.
  Result<Maps> step(const Maps& acc, const Maps& next, const std::optional<Maps>& base,
                    ConflictKeys* keys) {
    if (!base) return unite(acc, next, keys);
    const MergeSide node_sides[] = {{acc.nodes, 0}, {next.nodes, 1}};
    VESK_TRY(nodes, merge_maps_against(store_, base->nodes, node_sides));
    const MergeSide edge_sides[] = {{acc.edges, 0}, {next.edges, 1}};
    VESK_TRY(edges, merge_maps_against(store_, base->edges, edge_sides));
    if (keys) {
      for (const auto& c : nodes.conflicts) keys->nodes.insert(c.key);
      for (const auto& c : edges.conflicts) keys->edges.insert(c.key);
    }
    Maps out{nodes.root, edges.root, std::nullopt};
    if (!acc.embeddings && !next.embeddings) return out;
    // A side without a sidecar holds the base's (it wrote no vector); a base without one
    // holds none.
    Cid base_sidecar;
    if (base->embeddings) {
      base_sidecar = *base->embeddings;
    } else {
      VESK_TRY(empty, prolly::empty_tree(store_));
      base_sidecar = empty;
    }
    const MergeSide sidecar_sides[] = {{acc.embeddings.value_or(base_sidecar), 0},
                                       {next.embeddings.value_or(base_sidecar), 1}};
    VESK_TRY(sidecars, merge_sidecars_against(store_, base_sidecar, sidecar_sides));
    if (keys) {
      for (const auto& c : sidecars.conflicts) keys->embeddings.emplace(c.key, c.model);
    }
    out.embeddings = sidecars.root;
    return out;
  }

  Result<Maps> unite(const Maps& acc, const Maps& next, ConflictKeys* keys) {
    const Cid node_roots[] = {acc.nodes, next.nodes};
    VESK_TRY(nodes, merge_maps(store_, node_roots));
    const Cid edge_roots[] = {acc.edges, next.edges};
    VESK_TRY(edges, merge_maps(store_, edge_roots));
    Maps out{nodes.root, edges.root, std::nullopt};
    std::vector<Cid> sidecars;
    for (const auto& s : {acc.embeddings, next.embeddings})
      if (s) sidecars.push_back(*s);
    // Two histories without a shared commit cannot hold one node version (its id was
    // made on one of them), so their sidecars share no key worth recording.
    if (!sidecars.empty()) {
      VESK_TRY(embeddings, merge_maps(store_, sidecars));
      out.embeddings = embeddings.root;
    }
    if (keys) {
      for (const auto& c : nodes.conflicts) keys->nodes.insert(c.key);
      for (const auto& c : edges.conflicts) keys->edges.insert(c.key);
    }
    return out;
  }

  Blockstore& store_;
  AncestorIndex& ancestors_;
  std::map<std::vector<Cid>, std::optional<Maps>> bases_;
};

Value optional_link(const std::optional<Cid>& cid) {
  return cid ? Value::link(*cid) : Value::null();
}

// One entry of the record: the key, the distinct values ascending, the kept value and
// every head's value in head order.
Value::Map record_entry(const ProllyKey& key, const std::vector<std::optional<Cid>>& sides,
                        const std::optional<Cid>& chosen) {
  std::set<Cid> distinct;
  Value::List side_values;
  for (const auto& v : sides) {
    if (v) distinct.insert(*v);
    side_values.push_back(optional_link(v));
  }
  Value::List candidates;
  for (const Cid& cid : distinct) candidates.push_back(Value::link(cid));
  return {{"key", Value::bytes(std::string(as_chars(key.view())))},
          {"candidates", Value::list(std::move(candidates))},
          {"chosen", optional_link(chosen)},
          {"sides", Value::list(std::move(side_values))}};
}

// The values of `keys` (ascending) in the map `root` (nothing: no map).
Result<std::vector<std::optional<Cid>>> values_in(const Blockstore& store,
                                                  const std::optional<Cid>& root,
                                                  std::span<const ProllyKey> keys) {
  if (!root) return std::vector<std::optional<Cid>>(keys.size());
  return prolly::lookup_many(store, *root, keys);
}

// The record of the keys of one map: every head's value and the merged one.
template <class RootOf>
Result<Value> map_record(const Blockstore& store, std::span<const HeadCommit* const> heads,
                         const std::set<ProllyKey>& keys, const std::optional<Cid>& merged,
                         RootOf root_of) {
  const std::vector<ProllyKey> sorted(keys.begin(), keys.end());
  std::vector<std::vector<std::optional<Cid>>> per_head;
  for (const HeadCommit* h : heads) {
    VESK_TRY(values, values_in(store, root_of(h->commit), sorted));
    per_head.push_back(std::move(values));
  }
  VESK_TRY(chosen, values_in(store, merged, sorted));
  Value::List list;
  for (size_t k = 0; k < sorted.size(); ++k) {
    std::vector<std::optional<Cid>> sides;
    for (const auto& values : per_head) sides.push_back(values[k]);
    list.push_back(Value::map(record_entry(sorted[k], sides, chosen[k])));
  }
  return Value::list(std::move(list));
}

// The node ids of the node versions whose embedding keys are `wanted`, found by one walk
// of the merged node map (only merges with embedding conflicts pay for it).
Result<std::map<ProllyKey, StableId>> nodes_of_embedding_keys(const Blockstore& store,
                                                              const Cid& nodes,
                                                              std::set<ProllyKey> wanted) {
  std::map<ProllyKey, StableId> found;
  if (wanted.empty()) return found;
  VESK_TRY(cursor, prolly::Cursor::open(store, nodes));
  while (!wanted.empty()) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    const ProllyKey key = embedding_key(item->second);
    if (wanted.erase(key)) found.emplace(key, node_id_of(item->first));
  }
  return found;
}

Result<Value> embedding_record(const Blockstore& store, std::span<const HeadCommit* const> heads,
                               const ConflictKeys& keys, const Maps& merged) {
  std::set<ProllyKey> sidecar_keys;
  for (const auto& [key, model] : keys.embeddings) sidecar_keys.insert(key);
  VESK_TRY(ids, nodes_of_embedding_keys(store, merged.nodes, sidecar_keys));
  VESK_TRY(entries, map_record(store, heads, sidecar_keys, merged.embeddings,
                               [](const Commit& c) { return c.embeddings; }));
  std::map<ProllyKey, const Value::Map*> by_key;
  for (const Value& e : entries.as_list()) {
    const std::string& key = e.as_map().at("key").as_bytes();
    by_key.emplace(*ProllyKey::from_bytes(as_bytes(key)), &e.as_map());
  }
  Value::List list;
  for (const auto& [key, model] : keys.embeddings) {
    Value::Map entry = *by_key.at(key);
    entry.emplace("model", Value::text(model));
    if (auto it = ids.find(key); it != ids.end())
      entry.emplace("node", Value::bytes(std::string(it->second.str())));
    list.push_back(Value::map(std::move(entry)));
  }
  return Value::list(std::move(list));
}

}  // namespace

Result<std::optional<MergedTrees>> merge_head_maps(
    Blockstore& store, AncestorIndex& ancestors, std::span<const std::optional<HeadCommit>> heads) {
  const std::vector<const HeadCommit*> ordered = oldest_first(heads);
  if (ordered.empty()) return std::optional<MergedTrees>();
  ConflictKeys keys;
  Folder folder(store, ancestors);
  VESK_TRY(merged, folder.fold(ordered, 0, &keys));

  // The record lists every head's value in head order.
  std::vector<const HeadCommit*> in_head_order;
  for (const auto& h : heads)
    if (h) in_head_order.push_back(&*h);
  MergedTrees out{merged.nodes, merged.edges, merged.embeddings, {}};
  if (!keys.nodes.empty()) {
    VESK_TRY(record, map_record(store, in_head_order, keys.nodes, merged.nodes,
                                [](const Commit& c) { return std::optional<Cid>(c.nodes); }));
    out.conflicts.emplace("node", std::move(record));
  }
  if (!keys.edges.empty()) {
    VESK_TRY(record, map_record(store, in_head_order, keys.edges, merged.edges,
                                [](const Commit& c) { return std::optional<Cid>(c.edges); }));
    out.conflicts.emplace("edge", std::move(record));
  }
  if (!keys.embeddings.empty()) {
    VESK_TRY(record, embedding_record(store, in_head_order, keys, merged));
    out.conflicts.emplace("embedding", std::move(record));
  }
  return std::optional<MergedTrees>(std::move(out));
}

}  // namespace vesk
