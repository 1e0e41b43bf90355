/*
 * Builds, caches and intersects lists of node ids grouped by node type and by scalar property
 * value, so that filters on type and property equality can be answered. A full build walks every
 * node with a prolly cursor. When another root's index is cached, it is instead brought up to date
 * from a prolly diff: old and new node values become per-key removals and additions, which `apply`
 * merges into the sorted lists. The cache is a two-entry most-recently-used list under one mutex.
 * An entry that only the cache holds is edited in place; any other entry is copied first. Every
 * list stays ascending and duplicate-free, which the intersections in `matching_ids` rely on.
 */
#include "retrieve/filter_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <set>

#include "vesk/objects/load.h"
#include "prolly/cursor.h"
#include "prolly/diff.h"

namespace vesk {
namespace {

// Capacity of the process-wide cache: inserting a third root evicts the least recently used one.
constexpr size_t kEntries = 2;

// Writes big-endian, most significant byte first, so bytes compare in the order of the unsigned
// value; for example, 1 appends seven zero bytes and then 0x01.
void append_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

// Pending edits of one posting list.
struct ListEdits {
  // Kept disjoint by `edits_between`: recording an id in one set erases it from the other, so the
  // last event for an id wins.
  std::set<StableId> removed;
  std::set<StableId> added;
};

// Reports the node's type first as a label key, then one key per property whose kind
// `prop_filter_key` indexes; other properties are skipped.
void for_each_key(const Node& node, const std::function<void(bool, const std::string&)>& f) {
  f(true, node.ntype);
  for (const auto& [name, value] : node.props)
    if (auto key = prop_filter_key(name, value)) f(false, *key);
}

// Requires every list to be ascending and duplicate-free, and `set_union` keeps it so: an id that
// is both kept and added appears once. `lists[key]` creates an empty list for a new key, and a
// list that ends up empty is erased, so the map never holds empty lists.
void apply(std::map<std::string, std::vector<StableId>>& lists,
           std::map<std::string, ListEdits>& edits) {
  for (auto& [key, e] : edits) {
    std::vector<StableId>& list = lists[key];
    std::vector<StableId> kept;
    kept.reserve(list.size() + e.added.size());
    for (const StableId& id : list)
      if (!e.removed.contains(id)) kept.push_back(id);
    std::vector<StableId> merged;
    merged.reserve(kept.size() + e.added.size());
    std::set_union(kept.begin(), kept.end(), e.added.begin(), e.added.end(),
                   std::back_inserter(merged));
    if (merged.empty()) {
      lists.erase(key);
    } else {
      list = std::move(merged);
    }
  }
}

// What moving from the node map `base_root` to `root` changes in the lists.
struct IndexEdits {
  std::map<std::string, ListEdits> labels, props;
};

// A changed node yields both an old and a new value, so its old keys are removed and its new ones
// added. A key it keeps is removed and then added, ending in `added` only, which `apply` unions
// without duplicating. Any load or diff error aborts the whole derivation.
Result<IndexEdits> edits_between(const Blockstore& store, const Cid& base_root, const Cid& root) {
  IndexEdits edits;
  auto edit = [&](const Node& node, bool add) {
    for_each_key(node, [&](bool is_label, const std::string& key) {
      ListEdits& e = (is_label ? edits.labels : edits.props)[key];
      if (add) {
        e.removed.erase(node.id);
        e.added.insert(node.id);
      } else {
        e.added.erase(node.id);
        e.removed.insert(node.id);
      }
    });
  };
  VESK_CHECK(prolly::diff_trees(store, base_root, root, [&](const prolly::DiffEntry& d) -> Status {
    if (d.old_value) {
      VESK_TRY(old_node, load_node(store, *d.old_value));
      edit(old_node, false);
    }
    if (d.new_value) {
      VESK_TRY(new_node, load_node(store, *d.new_value));
      edit(new_node, true);
    }
    return {};
  }));
  return edits;
}

}  // namespace

std::optional<std::string> prop_filter_key(std::string_view name, const Value& value) {
  std::string key(name);
  // The NUL separates the name from the kind tag, so a name that is a prefix of another cannot
  // produce the same key.
  key.push_back('\0');
  // One character per kind, so identical payload bytes of different kinds, such as an integer and
  // a float, never share a key.
  key.push_back(char('0' + int(value.kind())));
  switch (value.kind()) {
    case Value::Kind::kNull:
      return key;
    case Value::Kind::kBool:
      key.push_back(value.as_bool() ? '1' : '0');
      return key;
    case Value::Kind::kInt: {
      Int128 v = value.as_int();
      // The 128-bit integer is written as its high and then its low 64 bits, 16 bytes in all.
      append_u64(key, uint64_t(v >> 64));
      append_u64(key, uint64_t(v));
      return key;
    }
    case Value::Kind::kFloat: {
      double d = value.as_float();
      // Every NaN payload is replaced by one canonical NaN, so all NaNs share a key.
      if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
      // The comparison is also true for -0.0, and the assignment gives it the bit pattern of +0.0,
      // so both zeros share a key.
      if (d == 0.0) d = 0.0;
      append_u64(key, std::bit_cast<uint64_t>(d));
      return key;
    }
    case Value::Kind::kText:
      key += value.as_text();
      return key;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<StableId>> matching_ids(
    const NodeFilterIndex& index, const std::optional<std::string>& label,
    const std::vector<std::pair<std::string, Value>>& equalities) {
  std::vector<const std::vector<StableId>*> lists;
  // Stands in for a key no node has, so an unknown label or value makes the intersection empty
  // rather than unconstrained.
  static const std::vector<StableId> kNone;
  if (label) {
    auto it = index.by_label.find(*label);
    lists.push_back(it == index.by_label.end() ? &kNone : &it->second);
  }
  for (const auto& [name, value] : equalities) {
    auto key = prop_filter_key(name, value);
    if (!key) return std::nullopt;
    auto it = index.by_prop.find(*key);
    lists.push_back(it == index.by_prop.end() ? &kNone : &it->second);
  }
  // Neither a label nor any equality was given, so there is nothing to narrow by.
  if (lists.empty()) return std::nullopt;
  // Intersecting from the shortest list keeps every intermediate result no longer than that list,
  // and the loop stops as soon as the result is empty.
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<StableId> out = *lists.front();
  for (size_t i = 1; i < lists.size() && !out.empty(); ++i) {
    std::vector<StableId> next;
    std::set_intersection(out.begin(), out.end(), lists[i]->begin(), lists[i]->end(),
                          std::back_inserter(next));
    out = std::move(next);
  }
  return out;
}

Result<NodeFilterIndex> build_filter_index(const Blockstore& store, const Cid& nodes) {
  NodeFilterIndex index;
  VESK_TRY(cursor, prolly::Cursor::open(store, nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    for_each_key(node, [&](bool is_label, const std::string& key) {
      (is_label ? index.by_label : index.by_prop)[key].push_back(node.id);
    });
  }
  // Node-map order is key order; a node whose id is not its key can break it.
  for (auto* lists : {&index.by_label, &index.by_prop})
    for (auto& [key, ids] : *lists) {
      // Sorting and deduplicating here gives every list the ascending, duplicate-free order that
      // `apply` and `matching_ids` require.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  return index;
}

Result<std::shared_ptr<const NodeFilterIndex>> filter_index_for(const Blockstore& store,
                                                                const Commit* head) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  static std::mutex mu;
  // Mutable so that a derivation may take over an entry no one else holds.
  static std::list<std::pair<Cid, std::shared_ptr<NodeFilterIndex>>> entries;  // MRU first
  std::optional<std::pair<Cid, std::shared_ptr<NodeFilterIndex>>> base;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A hit moves to the front, so the entry popped on overflow is always the least recently used.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == head->nodes) {
        entries.splice(entries.begin(), entries, it);
        return entries.front().second;
      }
    }
    // The most recent entry becomes the base to derive from; copying the pair takes a second
    // reference to its index.
    if (!entries.empty()) base = entries.front();
  }
  std::shared_ptr<NodeFilterIndex> made;
  if (base) {
    auto edits = edits_between(store, base->first, head->nodes);
    if (edits) {
      {
        // An entry that only the cache holds is taken over and changed in place: a copy
        // of every list would cost as much as the repository on every new head, while
        // one commit changes a few lists. (Only the cache hands out references, under
        // this lock, so none can appear once the count is checked.)
        std::lock_guard<std::mutex> lock(mu);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.second == base->second; });
        // The two owners are the cache entry and `base`. The entry is erased before editing, so
        // the cache never maps the old root to an index that now describes the new one.
        if (it != entries.end() && it->second.use_count() == 2) {
          entries.erase(it);
          made = std::move(base->second);
        }
      }
      // Otherwise a caller still holds the base index, so the index is copied and only the copy is
      // edited.
      if (!made) made = std::make_shared<NodeFilterIndex>(*base->second);
      apply(made->by_label, edits->labels);
      apply(made->by_prop, edits->props);
    }
  }
  // Releases this call's reference to the base index before the slower paths, so it does not
  // outlive its eviction.
  base.reset();
  // Reached when the cache was empty or the diff failed; a failed build returns its error and
  // caches nothing.
  if (!made) {
    VESK_TRY(built, build_filter_index(store, head->nodes));
    made = std::make_shared<NodeFilterIndex>(std::move(built));
  }
  std::lock_guard<std::mutex> lock(mu);
  // Another caller may have cached this root in the meantime; dropping that entry keeps one entry
  // per root.
  std::erase_if(entries, [&](const auto& e) { return e.first == head->nodes; });
  entries.emplace_front(head->nodes, made);
  if (entries.size() > kEntries) entries.pop_back();
  return made;
}

}  // namespace vesk
