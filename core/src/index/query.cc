/*
 * Answers a Query against a head commit by walking one prolly tree and turning each matching node
 * into a row with its edges. Without an index set or a label, the commit's whole node tree is
 * scanned. With a label, only that label's tree is walked. With a label and where_eq, the property
 * index first decides whether any row can match. The limit is checked after each added row.
 */
#include "vesk/index/query.h"

#include <algorithm>
#include <cmath>

#include "index/index_set.h"
#include "index/keys.h"
#include "index/reads.h"
#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

// NaN matches NaN here, unlike with plain ==, and lists and maps recurse, so nested NaNs match
// too; 0.0 and -0.0 still match. Values of different kinds never match.
bool filter_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kFloat: {
      double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y;
    }
    case Value::Kind::kList: {
      const auto &l = a.as_list(), &r = b.as_list();
      return l.size() == r.size() && std::equal(l.begin(), l.end(), r.begin(), filter_equal);
    }
    case Value::Kind::kMap: {
      const auto &l = a.as_map(), &r = b.as_map();
      if (l.size() != r.size()) return false;
      // The sizes are equal, so both maps are walked in step and entries are paired by position; a
      // differing key at any position fails.
      for (auto i = l.begin(), j = r.begin(); i != l.end(); ++i, ++j)
        if (i->first != j->first || !filter_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

bool matches_where_eq(const Node& node,
                      const std::optional<std::pair<std::string, Value>>& where_eq) {
  // With no filter every node is accepted; a node lacking the property never matches.
  if (!where_eq) return true;
  auto it = node.props.find(where_eq->first);
  return it != node.props.end() && filter_equal(it->second, where_eq->second);
}

namespace {

// Adds the edges of one direction: at most `edge_cap`, truncation noted.
template <class Entry>
Status collect_edges(const Blockstore& store, const std::vector<Entry>& entries,
                     const std::set<std::string>& labels, uint64_t cap,
                     std::vector<Edge>& out, bool& truncated) {
  for (const auto& e : entries) {
    if (!labels.contains(e.label)) continue;
    // The cap is checked before loading, so a wanted edge that does not fit sets truncated; with
    // cap 2 and three wanted entries, two are loaded. Entries of other labels never count, and
    // each direction's vector is capped on its own.
    if (out.size() >= cap) {
      truncated = true;
      break;
    }
    VESK_TRY(edge, load_edge(store, e.edge));
    out.push_back(std::move(edge));
  }
  return {};
}

Result<QueryRow> build_row(const Blockstore& store, const std::optional<IndexSet>& set,
                           Node node, const Query& q) {
  QueryRow row;
  if (set) {
    // Adjacency is read only for a direction the query asks for and the set indexes; with no index
    // set, rows carry no edges.
    if (!q.out_edge_labels.empty() && set->outgoing) {
      VESK_TRY(entries, outgoing_edges(store, *set, node.id));
      VESK_CHECK(collect_edges(store, entries, q.out_edge_labels, q.edge_cap, row.out_edges,
                               row.edges_truncated));
    }
    if (!q.in_edge_labels.empty() && set->incoming) {
      VESK_TRY(entries, incoming_edges(store, *set, node.id));
      VESK_CHECK(collect_edges(store, entries, q.in_edge_labels, q.edge_cap, row.in_edges,
                               row.edges_truncated));
    }
    // A self-loop shows up among both outgoing and incoming entries, so it is kept only in
    // out_edges. Truncation already happened, so in_edges may end up shorter than the cap.
    if (!row.out_edges.empty() && !row.in_edges.empty()) {
      std::erase_if(row.in_edges, [&](const Edge& e) {
        return e.src == e.dst &&
               std::any_of(row.out_edges.begin(), row.out_edges.end(),
                           [&](const Edge& o) { return o.id == e.id; });
      });
    }
  }
  row.node = std::move(node);
  return row;
}

}  // namespace

Result<std::vector<QueryRow>> run_query(const Blockstore& store, const Commit* head,
                                        const Query& q) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  std::optional<IndexSet> set;
  if (head->indexes) {
    VESK_TRY(s, load_index_set(store, *head->indexes));
    set = std::move(s);
  }
  std::vector<QueryRow> rows;
  auto full = [&] { return q.limit && rows.size() >= *q.limit; };

  if (!set || !q.label) {
    // Scan path.
    VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
    while (true) {
      VESK_TRY(item, cursor.next());
      if (!item) break;
      VESK_TRY(node, load_node(store, item->second));
      // The scan walks every node of the commit, so the label is checked on the loaded node
      // itself.
      if (q.label && node.ntype != *q.label) continue;
      if (!matches_where_eq(node, q.where_eq)) continue;
      VESK_TRY(row, build_row(store, set, std::move(node), q));
      rows.push_back(std::move(row));
      if (full()) break;
    }
    return rows;
  }

  if (!q.where_eq) {
    // Label path.
    auto tree = label_tree(*set, *q.label);
    // A label with no tree has no nodes, so the result is empty rather than an error.
    if (!tree) return rows;
    VESK_TRY(cursor, prolly::Cursor::open(store, *tree));
    while (true) {
      VESK_TRY(item, cursor.next());
      if (!item) break;
      VESK_TRY(node, load_node(store, item->second));
      VESK_TRY(row, build_row(store, set, std::move(node), q));
      rows.push_back(std::move(row));
      if (full()) break;
    }
    return rows;
  }

  // Property path. The index keeps one node per distinct value, so it only tells
  // whether the value occurs under this label at all; every node of the label that
  // carries the value is then collected from the label tree.
  const auto& [name, value] = *q.where_eq;
  VESK_TRY(hit, node_for_property(store, *set, *q.label, name, value));
  // A value missing from the property index cannot occur under this label, so the label tree is
  // not walked.
  if (!hit) return rows;
  auto tree = label_tree(*set, *q.label);
  if (!tree) return rows;
  VESK_TRY(cursor, prolly::Cursor::open(store, *tree));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    // The label tree lists every node of the label whatever its values, so each node is checked
    // against the filter here.
    if (node.ntype != *q.label || !matches_where_eq(node, q.where_eq)) continue;
    VESK_TRY(row, build_row(store, set, std::move(node), q));
    rows.push_back(std::move(row));
    if (full()) break;
  }
  return rows;
}

}  // namespace vesk
