/*
 * Builds merge commits. merge_maps unions prolly maps with a k-way cursor merge, and unite_heads
 * applies it to the heads' node, edge and embedding maps and turns conflicts into Values.
 * write_merge_commit picks an index set, orders the parents by Cid, derives the change id and
 * time, then encodes and stores the commit.
 */
#include "repo/commit_merge.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "index/build.h"
#include "index/derive.h"
#include "prolly/build.h"
#include "prolly/cursor.h"
#include "vesk/codec/hash.h"
#include "vesk/codec/value.h"

namespace vesk {
namespace {

using prolly::Cursor;
using prolly::ProllyEntry;
using prolly::ProllyKey;

constexpr std::string_view kChangeIdDomain = "vesk/merge-change-id/v1";

// Saturates, so the largest time stays the largest instead of wrapping to 0.
uint64_t plus_one(uint64_t t) {
  return t == std::numeric_limits<uint64_t>::max() ? t : t + 1;
}

Value conflicts_value(const std::vector<MapConflict>& conflicts) {
  Value::List list;
  list.reserve(conflicts.size());
  for (const MapConflict& c : conflicts) {
    Value::List candidates;
    for (const Cid& cid : c.candidates) candidates.push_back(Value::link(cid));
    // The key's raw bytes become a bytes value; the candidates keep their ascending order as
    // links.
    list.push_back(Value::map({{"key", Value::bytes(std::string(as_chars(c.key.view())))},
                               {"candidates", Value::list(std::move(candidates))}}));
  }
  return Value::list(std::move(list));
}

}  // namespace

Result<MergedMap> merge_maps(Blockstore& store, std::span<const Cid> roots) {
  // A k-way merge of the maps' cursors: each round takes the smallest key any cursor is
  // at and collects the value of every cursor at that key.
  std::vector<Cursor> cursors;
  std::vector<std::optional<Cursor::Item>> current;
  cursors.reserve(roots.size());
  // Each cursor is primed with its first item; an empty map holds nullopt and takes no part in any
  // round.
  for (const Cid& root : roots) {
    VESK_TRY(cursor, Cursor::open(store, root));
    VESK_TRY(first, cursor.next());
    cursors.push_back(std::move(cursor));
    current.push_back(std::move(first));
  }

  MergedMap merged;
  std::vector<ProllyEntry> entries;
  std::vector<Cid> values;
  for (;;) {
    const ProllyKey* smallest = nullptr;
    for (const auto& item : current) {
      // Example: cursors at keys 4, 2 and none give smallest 2; the exhausted cursor is skipped.
      if (item && (!smallest || item->first < *smallest)) smallest = &item->first;
    }
    if (!smallest) break;
    const ProllyKey key = *smallest;
    values.clear();
    for (size_t i = 0; i < cursors.size(); ++i) {
      // Every cursor at the key advances, so each key is emitted once; cursors at larger keys
      // wait.
      if (!current[i] || current[i]->first != key) continue;
      values.push_back(current[i]->second);
      VESK_TRY(next, cursors[i].next());
      current[i] = std::move(next);
    }
    std::sort(values.begin(), values.end());
    // After sort and unique, values.back() is the greatest distinct value. Values C2, C1, C2
    // become C1, C2: the entry takes C2, and a conflict with both is recorded. Agreement leaves
    // one value and no conflict.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    entries.push_back({key, values.back()});
    if (values.size() > 1) merged.conflicts.push_back({key, values});
  }
  // entries ascend by key because each round takes the smallest key left.
  VESK_TRY(root, prolly::build_tree(store, std::span<const ProllyEntry>(entries)));
  merged.root = root;
  return merged;
}

ChangeId merge_change_id(std::span<const Cid> sorted_parents) {
  Blake3 hasher;
  // The domain text goes in first to set this hash apart from others over the same Cids; binary is
  // cleared per parent, so each Cid is hashed on its own.
  hasher.update(as_bytes(kChangeIdDomain));
  std::string binary;
  for (const Cid& parent : sorted_parents) {
    binary.clear();
    parent.append_binary(binary);
    hasher.update(as_bytes(binary));
  }
  Digest32 digest = hasher.finalize();
  ChangeId id;
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

namespace {

std::vector<const HeadCommit*> present(std::span<const std::optional<HeadCommit>> heads) {
  std::vector<const HeadCommit*> parents;
  for (const auto& head : heads) {
    if (head) parents.push_back(&*head);
  }
  return parents;
}

// The merge commit's index set: a head's own when its maps are the merged ones, else
// derived from the first head that has one, else built in full.
Result<Cid> merged_indexes(Blockstore& store, std::span<const HeadCommit* const> parents,
                           const MergedTrees& trees) {
  for (const HeadCommit* p : parents) {
    // A head whose maps already equal the merged ones has an index set that fits unchanged.
    if (p->commit.nodes == trees.nodes && p->commit.edges == trees.edges && p->commit.indexes)
      return *p->commit.indexes;
  }
  for (const HeadCommit* p : parents) {
    if (!p->commit.indexes) continue;
    // Updated from that head's index set by the difference between its maps and the merged ones;
    // heads without an index set are skipped.
    return update_index_set(store,
                            IndexedMaps{*p->commit.indexes, p->commit.nodes, p->commit.edges},
                            trees.nodes, trees.edges);
  }
  return build_index_set(store, trees.nodes, trees.edges);
}

}  // namespace

Result<MergedTrees> unite_heads(Blockstore& store,
                                std::span<const std::optional<HeadCommit>> heads) {
  std::vector<Cid> node_roots, edge_roots, sidecars;
  for (const HeadCommit* p : present(heads)) {
    node_roots.push_back(p->commit.nodes);
    edge_roots.push_back(p->commit.edges);
    // Heads without a sidecar add nothing, so the embeddings union covers only heads that have
    // one.
    if (p->commit.embeddings) sidecars.push_back(*p->commit.embeddings);
  }
  VESK_TRY(nodes, merge_maps(store, node_roots));
  VESK_TRY(edges, merge_maps(store, edge_roots));
  MergedTrees out{nodes.root, edges.root, std::nullopt, {}};
  if (!nodes.conflicts.empty()) out.conflicts.emplace("node", conflicts_value(nodes.conflicts));
  if (!edges.conflicts.empty()) out.conflicts.emplace("edge", conflicts_value(edges.conflicts));
  if (!sidecars.empty()) {
    VESK_TRY(embeddings, merge_maps(store, sidecars));
    out.embeddings = embeddings.root;
    if (!embeddings.conflicts.empty())
      out.conflicts.emplace("embedding", conflicts_value(embeddings.conflicts));
  }
  return out;
}

Result<std::optional<Cid>> write_merge_commit(Blockstore& store,
                                              std::span<const std::optional<HeadCommit>> heads,
                                              MergedTrees trees) {
  const std::vector<const HeadCommit*> parents = present(heads);
  if (parents.empty()) return std::optional<Cid>();
  VESK_TRY(indexes, merged_indexes(store, parents, trees));

  std::vector<const HeadCommit*> sorted = parents;
  // stable_sort keeps equal Cids (two heads at one commit) in head order, and both stay as
  // parents.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const HeadCommit* a, const HeadCommit* b) { return a->cid < b->cid; });

  Commit commit;
  uint64_t latest = 0;
  for (const HeadCommit* p : sorted) {
    commit.parents.push_back(p->cid);
    latest = std::max(latest, p->commit.time);
  }
  commit.change_id = merge_change_id(commit.parents);
  commit.nodes = trees.nodes;
  commit.edges = trees.edges;
  commit.schema = sorted.front()->commit.schema;
  commit.indexes = indexes;
  commit.embeddings = trees.embeddings;
  commit.author = "vesk";
  commit.message = "vesk merge commit";
  // Example: parent times 5 and 9 give time 10.
  commit.time = plus_one(latest);
  if (!trees.conflicts.empty())
    commit.extra.emplace(kMergeConflictsKey, Value::map(std::move(trees.conflicts)));

  VESK_TRY(encoded, encode_commit(commit));
  VESK_CHECK(store.put_trusted(encoded.cid, encoded.bytes));
  return std::optional<Cid>(encoded.cid);
}

}  // namespace vesk
