// The structured query: nodes of the head commit selected by exact label and at most one
// property equality, each with (on request) its outgoing and incoming edges. Answers
// from the commit's index set when it has one and a label is given, else scans the node
// map. Reads only immutable blocks; any number may run at once, also alongside commits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct Query {
  std::optional<std::string> label;
  std::optional<std::pair<std::string, Value>> where_eq;
  std::optional<uint64_t> limit;
  std::set<std::string> out_edge_labels;
  std::set<std::string> in_edge_labels;
  uint64_t edge_cap = 10000;
};

struct QueryRow {
  Node node;
  std::vector<Edge> out_edges;
  std::vector<Edge> in_edges;
  bool edges_truncated = false;
};

// Value equality of filters: same kind and equal contents; floats compare numerically
// (0.0 equals -0.0, a NaN equals only a NaN); an integer never equals a float.
bool filter_equal(const Value& a, const Value& b);
// The one property-equality filter of queries and retrievals: true without a filter;
// else whether `node` has the filter's key with a value filter_equal to the filter's.
bool matches_where_eq(const Node& node,
                      const std::optional<std::pair<std::string, Value>>& where_eq);

// Runs `q` on the commit `head` (a repository handle's head commit; null when the
// repository has no commit, which fails with the not-initialised error). Rows come in
// ascending node key order; through the property index, the nodes of the label that
// carry the value, in the same order. Fails with the loading errors of every block read.
[[nodiscard]] Result<std::vector<QueryRow>> run_query(const Blockstore& store,
                                                      const Commit* head, const Query& q);

}  // namespace vesk
