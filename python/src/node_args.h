// The nodes writes make from their arguments: a new node from (ntype, summary=None,
// props=None, content=None) of Repo.commit_node and Transaction.add_node, the next
// version of a node for update_node, and node ids parsed from text.
//
// Thread rules: requires the interpreter lock; may run Python code (the conversion
// methods of prop values), so call it before taking any repository lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "handle_options.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"

namespace vesk::py {

// Converts the arguments (borrowed; nullptr = not given; `ntype` REQUIRED non-null) in
// order ntype, summary, props, content, and builds a node with a fresh version-7 id:
// type node_type_for(options, ntype) (`ntype` on a typed handle or with the benchmark
// switch on, else "Node"); summary as given (an empty
// text is an empty, present summary); props and content as given; no sparse embedding,
// no context sentence, no extra fields. Conversion failures raise (see convert.h).
[[nodiscard]] PyResult<Node> new_node_from_args(const HandleOptions& options, PyObject* ntype, PyObject* summary,
                                                PyObject* props, PyObject* content);

// Converts the arguments (src, dst, etype, props=None) of Repo.commit_edge and
// Transaction.add_edge (borrowed; only `props` may be null) and builds an edge with a
// fresh version-7 id. Ids parse as parse_node_id; conversion failures raise.
[[nodiscard]] PyResult<Edge> new_edge_from_args(PyObject* src, PyObject* dst, PyObject* etype,
                                                PyObject* props);

// `text` parsed as a UUID in any accepted spelling; ValueError "invalid UUID: " + reason.
[[nodiscard]] PyResult<StableId> parse_node_id(const std::string& text);

// A node id argument: a str holding a UUID (TypeError naming the argument otherwise;
// ValueError as parse_node_id). REQUIRES: obj is non-null.
[[nodiscard]] PyResult<StableId> id_arg(PyObject* obj, const char* name);

// Raises KeyError "no node with id=<id_text><where>": `id_text` is the id as the caller
// gave it (or its canonical text), `where` an optional qualifier (" at operation ...").
void raise_missing_node(std::string_view id_text, std::string_view where = {});
// As above with the id's canonical text.
void raise_missing_node(const StableId& id);

// The (author, message, id) arguments that delete_node, update_node and delete_edge
// start with; `id` is also kept as given, for messages.
struct NodeWriteArgs {
  std::string author;
  std::string message;
  std::string id_text;
  StableId id;
};
// Converts them in that order (TypeError naming the argument; ValueError for the id).
// REQUIRES: all three non-null.
[[nodiscard]] PyResult<NodeWriteArgs> node_write_args(PyObject* author, PyObject* message,
                                                      PyObject* id);

// The next version of `current` for update_node: everything kept except what is given:
// `summary` (an empty text clears it) and the whole property map `props`.
Node updated_node(Node current, const std::optional<std::string>& summary,
                  std::optional<Value::Map> props);

}  // namespace vesk::py
