// The Python forms of the graph's records, shared by every method that returns them: a
// node record as `get` gives it and an edge as `edges` gives it.
//
// Thread rules: call with the interpreter lock held.
#pragma once

#include "py_ref.h"
#include "vesk/objects/edge.h"
#include "vesk/repo/graph_reads.h"

namespace vesk::py {

// A new dict with the query-row keys (node_id, ntype, summary, props), then content
// (bytes or None) and embeddings (the model names, as stored: sorted). Empty with an
// exception set on failure.
[[nodiscard]] PyRef record_to_py(const NodeRecord& record);

// A new dict with the keys edge_id, src, dst, etype and props. Empty with an exception
// set on failure.
[[nodiscard]] PyRef edge_to_py(const Edge& edge);

}  // namespace vesk::py
