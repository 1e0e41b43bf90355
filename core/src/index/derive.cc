#include "index/derive.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/index_set.h"
#include "index/keys.h"
#include "index/value_holders.h"
#include "prolly/build.h"
#include "prolly/chunk.h"
#include "prolly/diff.h"
#include "prolly/edit.h"
#include "prolly/lookup.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/load.h"
#include "vesk/objects/node.h"

namespace vesk {
namespace {

using prolly::ProllyKey;
using KeyMap = std::map<ProllyKey, Cid>;
using KeySet = std::set<ProllyKey>;
using Holder = ValueHolders::Holder;

Error mismatch(const std::string& what) {
  return Error::decode("parent index set does not fit its maps: " + what);
}

const Cid& empty_tree_cid() {
  static const Cid cid = prolly::encode_chunk(prolly::ProllyChunk::make_leaf({}))->cid;
  return cid;
}

// The edited tree: `root` edited, or a new tree when there is none. Nothing means the
// map ends up empty.
Result<std::optional<Cid>> edit_tree(Blockstore& store, const std::optional<Cid>& root,
                                     const KeyMap& upserts, const KeySet& removals) {
  if (!root) {
    if (upserts.empty()) return std::optional<Cid>();
    VESK_TRY(built, prolly::build_tree(store, upserts));
    return std::optional<Cid>(built);
  }
  VESK_TRY(edited, prolly::apply_edits(store, *root, upserts, removals));
  if (edited == empty_tree_cid()) return std::optional<Cid>();
  return std::optional<Cid>(edited);
}

template <class M>
std::optional<Cid> find_root(const M& roots, const std::string& name) {
  auto it = roots.find(name);
  return it == roots.end() ? std::nullopt : std::optional<Cid>(it->second);
}

// The entries of `tree` (nothing: an absent tree) under the keys of `keyed`, in order.
template <class M>
Result<std::vector<std::optional<Cid>>> lookup_all(const Blockstore& store,
                                                   const std::optional<Cid>& tree, const M& keyed) {
  if (!tree) return std::vector<std::optional<Cid>>(keyed.size());
  std::vector<ProllyKey> keys;
  keys.reserve(keyed.size());
  for (const auto& entry : keyed) keys.push_back(entry.first);
  return prolly::lookup_many(store, *tree, keys);
}

// Rewrites the entries of `tree` (nothing: an absent tree) under the keys of `changes`:
// `next(key, change, current)` gives a key's new entry (nothing: none) from its change and
// its entry now. Returns the edited tree as edit_tree does.
template <class M, class Next>
Result<std::optional<Cid>> rewrite_entries(Blockstore& store, const std::optional<Cid>& tree,
                                           const M& changes, Next next) {
  VESK_TRY(currents, lookup_all(store, tree, changes));
  KeyMap upserts;
  KeySet removals;
  size_t i = 0;
  for (const auto& [key, change] : changes) {
    const std::optional<Cid>& current = currents[i++];
    VESK_TRY(entry, next(key, change, current));
    if (!entry && current) removals.insert(key);
    if (entry && entry != current) upserts.emplace(key, *entry);
  }
  return edit_tree(store, tree, upserts, removals);
}

// ---- Nodes: labels and properties.

struct NodeVersion {
  Cid cid;
  std::string label;
  std::vector<std::pair<std::string, ProllyKey>> props;  // (name, value key), by name
};

Result<NodeVersion> read_node(const Blockstore& store, const Cid& cid) {
  VESK_TRY(node, load_node(store, cid));
  NodeVersion v{cid, std::move(node.ntype), {}};
  for (const auto& [name, value] : node.props) {
    VESK_TRY(vk, value_key(value));
    v.props.emplace_back(name, vk);
  }
  return v;
}

bool holds(const NodeVersion& v, const std::string& name, const ProllyKey& vk) {
  for (const auto& p : v.props)
    if (p.first == name && p.second == vk) return true;
  return false;
}

// Which nodes stop and start holding one value of one property of one label.
struct ValueChange {
  std::map<Cid, ProllyKey> leaving;  // old versions that held it: node Cid -> node key
  KeyMap arriving;                   // new versions that hold it: node key -> node Cid
};

struct LabelChange {
  KeyMap upserts;
  KeySet removals;
  std::vector<Holder> holders_removed, holders_added;
  std::map<std::string, std::map<ProllyKey, ValueChange>> values;  // by name, value key
};

void record_node(std::map<std::string, LabelChange>& labels, const ProllyKey& key,
                 const std::optional<NodeVersion>& old_v, const std::optional<NodeVersion>& new_v) {
  bool same_label = old_v && new_v && old_v->label == new_v->label;
  if (old_v) {
    LabelChange& c = labels[old_v->label];
    if (!same_label) c.removals.insert(key);
    for (const auto& [name, vk] : old_v->props) {
      c.values[name][vk].leaving.emplace(old_v->cid, key);
      if (!same_label || !holds(*new_v, name, vk)) c.holders_removed.push_back({name, vk, key});
    }
  }
  if (new_v) {
    LabelChange& c = labels[new_v->label];
    c.upserts.insert_or_assign(key, new_v->cid);
    for (const auto& [name, vk] : new_v->props) {
      c.values[name][vk].arriving.insert_or_assign(key, new_v->cid);
      if (!same_label || !holds(*old_v, name, vk)) c.holders_added.push_back({name, vk, key});
    }
  }
}

// The holders of one label before and after the change, made when first needed (or
// when the parent's are cached, to keep the next commit's warm).
class LabelHolders {
 public:
  LabelHolders(const Blockstore& store, const std::optional<Cid>& old_root, const LabelChange& change)
      : store_(store), old_root_(old_root), change_(change) {
    if (!old_root_) {
      before_ = std::make_shared<const ValueHolders>();
    } else {
      before_ = holders_cache().get(*old_root_);
    }
  }

  bool known() const { return before_ != nullptr; }

  Result<std::shared_ptr<const ValueHolders>> after() {
    if (after_) return after_;
    if (!before_) {
      VESK_TRY(scanned, ValueHolders::scan(store_, *old_root_));
      before_ = std::make_shared<const ValueHolders>(std::move(scanned));
      holders_cache().put(*old_root_, before_);
    }
    after_ = std::make_shared<const ValueHolders>(
        before_->with_changes(change_.holders_removed, change_.holders_added));
    return after_;
  }

 private:
  const Blockstore& store_;
  std::optional<Cid> old_root_;
  const LabelChange& change_;
  std::shared_ptr<const ValueHolders> before_, after_;
};

// The node that holds `vk`'s entry in the new property tree, or nothing. `current` is
// the parent tree's entry. When the parent's winner stays and is not outdone by an
// arriving node, or an arriving node outdoes it, no other node needs reading; only
// when the winner leaves and nothing larger arrives is the next holder looked up.
Result<std::optional<Cid>> new_winner(const Blockstore& store, const std::string& name,
                                      const ProllyKey& vk, const ValueChange& change,
                                      const std::optional<Cid>& current, const Cid& new_label_root,
                                      LabelHolders& holders) {
  std::optional<std::pair<ProllyKey, Cid>> arriving;
  if (!change.arriving.empty()) arriving = *change.arriving.rbegin();
  if (!current) {
    if (!change.leaving.empty()) return fail(mismatch("a held value has no entry"));
    if (!arriving) return std::optional<Cid>();
    return std::optional<Cid>(arriving->second);
  }
  auto left = change.leaving.find(*current);
  if (left == change.leaving.end()) {
    // The winner stays; an arriving node takes over only with a larger key.
    if (!arriving) return current;
    VESK_TRY(node, load_node(store, *current));
    if (arriving->first > node_key(node.id)) return std::optional<Cid>(arriving->second);
    return current;
  }
  // Every other holder of the parent has a smaller key than the one leaving.
  if (arriving && !(arriving->first < left->second)) return std::optional<Cid>(arriving->second);
  VESK_TRY(after, holders.after());
  auto largest = after->largest_holder(name, vk);
  if (!largest) return std::optional<Cid>();
  if (auto a = change.arriving.find(*largest); a != change.arriving.end())
    return std::optional<Cid>(a->second);
  VESK_TRY(cid, prolly::lookup(store, new_label_root, *largest));
  if (!cid) return fail(mismatch("a holder is not in its label tree"));
  return cid;
}

Status apply_label(Blockstore& store, IndexSet& set, const IndexSet& parent,
                   const std::string& label, const LabelChange& change) {
  std::optional<Cid> old_root = find_root(parent.nodes_by_label, label);
  if (!old_root && !change.removals.empty()) return fail(mismatch("a label tree is missing"));
  VESK_TRY(new_root, edit_tree(store, old_root, change.upserts, change.removals));
  if (!new_root) {
    // No node has the label any more, so no node holds any of its values.
    set.nodes_by_label.erase(label);
    set.nodes_by_prop.erase(label);
    return {};
  }
  set.nodes_by_label.insert_or_assign(label, *new_root);

  LabelHolders holders(store, old_root, change);
  const std::map<std::string, Cid> no_props;
  auto parent_props = parent.nodes_by_prop.find(label);
  const auto& old_props = parent_props == parent.nodes_by_prop.end() ? no_props : parent_props->second;
  for (const auto& [name, values] : change.values) {
    VESK_TRY(new_tree,
             rewrite_entries(store, find_root(old_props, name), values,
                             [&](const ProllyKey& vk, const ValueChange& value_change,
                                 const std::optional<Cid>& current) {
                               return new_winner(store, name, vk, value_change, current,
                                                 *new_root, holders);
                             }));
    if (new_tree) {
      set.nodes_by_prop[label].insert_or_assign(name, *new_tree);
    } else if (auto it = set.nodes_by_prop.find(label); it != set.nodes_by_prop.end()) {
      it->second.erase(name);
      if (it->second.empty()) set.nodes_by_prop.erase(it);
    }
  }
  // Keep the holders of the new label tree at hand for the next commit.
  if (holders.known()) {
    VESK_TRY(after, holders.after());
    holders_cache().put(*new_root, after);
  }
  return {};
}

Status apply_node_changes(Blockstore& store, IndexSet& set, const IndexSet& parent,
                          const Cid& old_nodes, const Cid& new_nodes) {
  std::map<std::string, LabelChange> labels;
  VESK_CHECK(prolly::diff_trees(store, old_nodes, new_nodes,
                                [&](const prolly::DiffEntry& d) -> Status {
    std::optional<NodeVersion> old_v, new_v;
    if (d.old_value) {
      VESK_TRY(v, read_node(store, *d.old_value));
      old_v = std::move(v);
    }
    if (d.new_value) {
      VESK_TRY(v, read_node(store, *d.new_value));
      new_v = std::move(v);
    }
    record_node(labels, d.key, old_v, new_v);
    return {};
  }));
  for (const auto& [label, change] : labels) VESK_CHECK(apply_label(store, set, parent, label, change));
  return {};
}

// ---- Edges: adjacency buckets.

template <class Entry>
struct BucketChange {
  std::vector<Entry> removed, added;
};

// The new bucket entries of one node: the parent's without the removed (one
// occurrence each) plus the added.
template <class Entry>
Result<std::vector<Entry>> edited_entries(std::vector<Entry> entries, const BucketChange<Entry>& change) {
  for (const Entry& r : change.removed) {
    auto it = std::find(entries.begin(), entries.end(), r);
    if (it == entries.end()) return fail(mismatch("an edge is missing from its bucket"));
    entries.erase(it);
  }
  entries.insert(entries.end(), change.added.begin(), change.added.end());
  return entries;
}

template <class Bucket, class Entry, class Load, class Encode>
Result<std::optional<Cid>> apply_buckets(Blockstore& store, const std::optional<Cid>& old_tree,
                                         const std::map<ProllyKey, BucketChange<Entry>>& changes,
                                         Load load, Encode encode) {
  return rewrite_entries(
      store, old_tree, changes,
      [&](const ProllyKey&, const BucketChange<Entry>& change,
          const std::optional<Cid>& old_bucket) -> Result<std::optional<Cid>> {
        std::vector<Entry> entries;
        if (old_bucket) {
          VESK_TRY(bucket, load(store, *old_bucket));
          entries = std::move(bucket.edges);
        }
        VESK_TRY(edited, edited_entries(std::move(entries), change));
        if (edited.empty()) return std::optional<Cid>();
        VESK_TRY(enc, encode(Bucket{std::move(edited), {}}));
        if (enc.cid != old_bucket) VESK_CHECK(store.put_trusted(enc.cid, enc.bytes));
        return std::optional<Cid>(enc.cid);
      });
}

Status apply_edge_changes(Blockstore& store, IndexSet& set, const Cid& old_edges,
                          const Cid& new_edges) {
  std::map<ProllyKey, BucketChange<AdjacencyEntry>> outgoing;
  std::map<ProllyKey, BucketChange<IncomingAdjacencyEntry>> incoming;
  VESK_CHECK(prolly::diff_trees(store, old_edges, new_edges,
                                [&](const prolly::DiffEntry& d) -> Status {
    if (d.old_value) {
      VESK_TRY(edge, load_edge(store, *d.old_value));
      ProllyKey src = node_key(edge.src);
      outgoing[src].removed.push_back({edge.etype, *d.old_value});
      incoming[node_key(edge.dst)].removed.push_back({edge.etype, src, *d.old_value});
    }
    if (d.new_value) {
      VESK_TRY(edge, load_edge(store, *d.new_value));
      ProllyKey src = node_key(edge.src);
      outgoing[src].added.push_back({edge.etype, *d.new_value});
      incoming[node_key(edge.dst)].added.push_back({edge.etype, src, *d.new_value});
    }
    return {};
  }));
  if (outgoing.empty()) return {};
  VESK_TRY(out_root, (apply_buckets<AdjacencyBucket>(store, set.outgoing, outgoing,
                                                      load_adjacency_bucket,
                                                      encode_adjacency_bucket)));
  VESK_TRY(in_root, (apply_buckets<IncomingAdjacencyBucket>(store, set.incoming, incoming,
                                                             load_incoming_adjacency_bucket,
                                                             encode_incoming_adjacency_bucket)));
  set.outgoing = out_root;
  set.incoming = in_root;
  return {};
}

}  // namespace

Result<Cid> derive_index_set(Blockstore& store, const IndexedMaps& parent, const Cid& new_nodes,
                             const Cid& new_edges) {
  VESK_TRY(old_set, load_index_set(store, parent.index_set));
  if (!old_set.extra.empty()) return fail(mismatch("it carries fields of its own"));
  IndexSet set = old_set;
  VESK_CHECK(apply_node_changes(store, set, old_set, parent.nodes, new_nodes));
  VESK_CHECK(apply_edge_changes(store, set, parent.edges, new_edges));
  VESK_TRY(enc, encode_index_set(set));
  VESK_CHECK(store.put_trusted(enc.cid, enc.bytes));
  return enc.cid;
}

}  // namespace vesk
