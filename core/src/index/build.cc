/*
 * Builds a commit's IndexSet and stores it, returning its Cid. full_build scans every node through
 * a cursor and collects them in an Additions by label and by (label, property, value key). It then
 * builds one prolly tree per group, and scans every edge into outgoing and incoming adjacency
 * buckets keyed by node key. update_index_set first tries derive_index_set from a parent and falls
 * back to full_build when that fails. incremental_append_indexes starts from a copy of the
 * parent's set and only edits or creates the trees that the added nodes touch.
 */
#include "index/build.h"

#include <string>
#include <utility>

#include "index/index_set.h"
#include "index/keys.h"
#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/edit.h"
#include "util/trace.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/load.h"
#include "vesk/objects/node.h"

namespace vesk {
namespace {

using prolly::ProllyKey;
using KeyMap = std::map<ProllyKey, Cid>;

// Accumulator filled by add_node: labels maps label to node key to node Cid, and props maps
// (label, property name) to value key to node Cid, so each value key keeps a single node.
struct Additions {
  std::map<std::string, KeyMap> labels;
  std::map<std::pair<std::string, std::string>, KeyMap> props;
};

// Loads the node under (key, cid) for indexing: a missing or undecodable block is
// index corruption with `message`; a store failure is returned unchanged.
Result<Node> load_indexed_node(const Blockstore& store, const Cid& cid, std::string message) {
  VESK_TRY(got, store.get(cid));
  if (!got) return fail(Error::index_corruption(std::move(message), cid));
  auto node = decode_node(got->view());
  if (!node) return fail(Error::index_corruption(std::move(message), cid));
  return std::move(*node);
}

// Because insert_or_assign overwrites, the node added last for a value key keeps that entry; when
// `added` drives it, the std::map order makes that the largest added key. A value_key failure
// aborts with `add` partly filled, and callers then drop it.
Status add_node(Additions& add, const ProllyKey& key, const Cid& cid, const Node& node) {
  add.labels[node.ntype].insert_or_assign(key, cid);
  for (const auto& [name, value] : node.props) {
    VESK_TRY(vk, value_key(value));
    add.props[{node.ntype, name}].insert_or_assign(vk, cid);
  }
  return {};
}

// Encodes and stores one bucket per node key and builds the tree from node key to
// bucket Cid; nothing (an unset index) when there are no buckets.
template <class Bucket, class Encode>
Result<std::optional<Cid>> store_buckets(Blockstore& store, std::map<ProllyKey, Bucket> buckets,
                                         Encode&& encode) {
  // An unset root makes encode_index_set omit the outgoing or incoming field entirely.
  if (buckets.empty()) return std::optional<Cid>();
  KeyMap roots;
  for (auto& [key, bucket] : buckets) {
    VESK_TRY(enc, encode(std::move(bucket)));
    // Each bucket block is stored before the tree whose entries point at it.
    VESK_CHECK(store.put_trusted(enc.cid, enc.bytes));
    roots.emplace(key, enc.cid);
  }
  VESK_TRY(root, prolly::build_tree(store, roots));
  return std::optional<Cid>(root);
}

Result<Cid> store_index_set(Blockstore& store, const IndexSet& set) {
  VESK_TRY(enc, encode_index_set(set));
  VESK_CHECK(store.put_trusted(enc.cid, enc.bytes));
  return enc.cid;
}

Result<Cid> full_build(Blockstore& store, const Cid& node_root, const Cid& edge_root) {
  Additions add;
  {
    // The scope ends the cursor's life before the trees are built.
    VESK_TRY(cursor, prolly::Cursor::open(store, node_root));
    while (true) {
      VESK_TRY(item, cursor.next());
      if (!item) break;
      const auto& [key, cid] = *item;
      VESK_TRY(node, load_indexed_node(store, cid,
                                       "IndexSet build: decode node at key " + key.to_text()));
      VESK_CHECK(add_node(add, key, cid, node));
    }
  }
  IndexSet set;
  for (const auto& [label, entries] : add.labels) {
    // Only labels some node carries appear here, so no empty label tree is built.
    VESK_TRY(root, prolly::build_tree(store, entries));
    set.nodes_by_label.emplace(label, root);
  }
  for (const auto& [label_name, entries] : add.props) {
    VESK_TRY(root, prolly::build_tree(store, entries));
    // Nested as nodes_by_prop[label][property name], matching the encoded layout.
    set.nodes_by_prop[label_name.first].emplace(label_name.second, root);
  }

  std::map<ProllyKey, AdjacencyBucket> outgoing;
  std::map<ProllyKey, IncomingAdjacencyBucket> incoming;
  {
    VESK_TRY(cursor, prolly::Cursor::open(store, edge_root));
    while (true) {
      VESK_TRY(item, cursor.next());
      if (!item) break;
      // A failing edge load is returned as is, not turned into index corruption.
      VESK_TRY(edge, load_edge(store, item->second));
      ProllyKey src = node_key(edge.src);
      // Outgoing entries sit under the source's node key; incoming entries also record the source
      // key and sit under the destination's.
      outgoing[src].edges.push_back({edge.etype, item->second});
      incoming[node_key(edge.dst)].edges.push_back({edge.etype, src, item->second});
    }
  }
  // The maps are moved because store_buckets takes them by value and moves each bucket into the
  // encoder.
  VESK_TRY(out_root, store_buckets(store, std::move(outgoing), encode_adjacency_bucket));
  VESK_TRY(in_root, store_buckets(store, std::move(incoming), encode_incoming_adjacency_bucket));
  set.outgoing = out_root;
  set.incoming = in_root;
  return store_index_set(store, set);
}

}  // namespace

Result<Cid> build_index_set(Blockstore& store, const Cid& node_root, const Cid& edge_root) {
  // Building with no parent always takes the full build path.
  return update_index_set(store, std::nullopt, node_root, edge_root);
}

Result<Cid> update_index_set(Blockstore& store, const std::optional<IndexedMaps>& parent,
                             const Cid& node_root, const Cid& edge_root) {
  // The span covers the derivation attempt and any fallback together.
  TraceSpan span("build_index_set", "vesk::index", TraceLevel::kDebug);
  if (parent) {
    // A failed derivation's error is dropped; only the full build's result or error reaches the
    // caller.
    if (auto derived = derive_index_set(store, *parent, node_root, edge_root)) return *derived;
  }
  return full_build(store, node_root, edge_root);
}

Result<Cid> incremental_append_indexes(Blockstore& store, const Cid& parent_index_set,
                                       const std::map<ProllyKey, Cid>& added) {
  TraceSpan span("incremental_append_indexes", "vesk::index", TraceLevel::kDebug,
                 {{"added_count", uint64_t(added.size())}});
  // A missing or undecodable parent set fails here before any added node is read.
  VESK_TRY(parent, load_index_set(store, parent_index_set));
  Additions add;
  for (const auto& [key, cid] : added) {
    VESK_TRY(node, load_indexed_node(store, cid,
                                     "incremental_append_indexes: decode added node node(" +
                                         node_id_of(key).to_text() + ")"));
    VESK_CHECK(add_node(add, key, cid, node));
  }
  // Adding entries to an existing tree is an edit of it; labels and properties new to
  // the parent get a tree of their own.
  IndexSet set = parent;
  for (const auto& [label, entries] : add.labels) {
    auto it = parent.nodes_by_label.find(label);
    // No removals are passed, so the existing tree only gains or overwrites entries.
    VESK_TRY(root, it != parent.nodes_by_label.end()
                       ? prolly::apply_edits(store, it->second, entries, {})
                       : prolly::build_tree(store, entries));
    set.nodes_by_label.insert_or_assign(label, root);
  }
  for (const auto& [label_name, entries] : add.props) {
    const auto& [label, name] = label_name;
    std::optional<Cid> existing;
    if (auto l = parent.nodes_by_prop.find(label); l != parent.nodes_by_prop.end()) {
      if (auto p = l->second.find(name); p != l->second.end()) existing = p->second;
    }
    VESK_TRY(root, existing ? prolly::apply_edits(store, *existing, entries, {})
                            : prolly::build_tree(store, entries));
    // operator[] creates the label's property map when the parent had none.
    set.nodes_by_prop[label].insert_or_assign(name, root);
  }
  // Outgoing and incoming roots and all untouched trees come unchanged from the parent copy.
  return store_index_set(store, set);
}

}  // namespace vesk
