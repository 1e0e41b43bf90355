/*
 * Converts Python call arguments into core nodes, edges and write parameters, and raises the
 * Python errors for bad ids and missing nodes. Each converter checks its arguments in order and
 * stops at the first failure with the exception already set, so callers only pass py_error()
 * along.
 */
#include "node_args.h"

#include <utility>

#include "args.h"
#include "convert.h"

namespace vesk::py {

// Arguments are converted in the order ntype, summary, props, content. A null props gives an empty
// map, and a null content gives no content. The type goes through node_type_for, so on an untyped
// handle a requested "Document" is stored as "Node".
PyResult<Node> new_node_from_args(const HandleOptions& options, PyObject* ntype, PyObject* summary, PyObject* props,
                                  PyObject* content) {
  auto type_text = str_arg(ntype, "ntype");
  if (!type_text) return py_error();
  auto summary_text = opt_str_arg(summary, "summary");
  if (!summary_text) return py_error();
  Value::Map prop_map;
  if (props != nullptr) {
    auto converted = prop_map_from_py(props, "props");
    if (!converted) return py_error();
    prop_map = std::move(*converted);
  }
  std::optional<std::string> bytes;
  if (content != nullptr) {
    auto converted = content_from_py(content, "content");
    if (!converted) return py_error();
    bytes = std::move(*converted);
  }
  Node node;
  node.id = StableId::generate();
  node.ntype = node_type_for(options, std::move(*type_text));
  node.summary = std::move(*summary_text);
  node.props = std::move(prop_map);
  node.content = std::move(bytes);
  return node;
}

PyResult<Edge> new_edge_from_args(PyObject* src, PyObject* dst, PyObject* etype,
                                  PyObject* props) {
  Edge edge;
  auto src_text = str_arg(src, "src");
  if (!src_text) return py_error();
  auto src_id = parse_node_id(*src_text);
  if (!src_id) return py_error();
  auto dst_text = str_arg(dst, "dst");
  if (!dst_text) return py_error();
  auto dst_id = parse_node_id(*dst_text);
  if (!dst_id) return py_error();
  auto type_text = str_arg(etype, "etype");
  if (!type_text) return py_error();
  if (props != nullptr) {
    auto converted = prop_map_from_py(props, "props");
    if (!converted) return py_error();
    edge.props = std::move(*converted);
  }
  // The id is generated only after every argument has converted, so a failing call generates none.
  edge.id = StableId::generate();
  edge.src = *src_id;
  edge.dst = *dst_id;
  edge.etype = std::move(*type_text);
  return edge;
}

PyResult<NodeWriteArgs> node_write_args(PyObject* author, PyObject* message, PyObject* id) {
  auto author_text = str_arg(author, "author");
  if (!author_text) return py_error();
  auto message_text = str_arg(message, "message");
  if (!message_text) return py_error();
  auto id_text = str_arg(id, "id");
  if (!id_text) return py_error();
  auto parsed = parse_node_id(*id_text);
  if (!parsed) return py_error();
  return NodeWriteArgs{std::move(*author_text), std::move(*message_text), std::move(*id_text),
                       *parsed};
}

PyResult<StableId> parse_node_id(const std::string& text) {
  auto id = StableId::parse_reason(text);
  if (!id) {
    // The parser's reason is appended, so the ValueError reads "invalid UUID: " followed by why
    // parsing failed.
    set_error(PyExc_ValueError, "invalid UUID: " + id.error());
    return py_error();
  }
  return *id;
}

PyResult<StableId> id_arg(PyObject* obj, const char* name) {
  auto text = str_arg(obj, name);
  if (!text) return py_error();
  return parse_node_id(*text);
}

// `where` is appended directly after the id text with no separator added, and the exception raised
// is KeyError.
void raise_missing_node(std::string_view id_text, std::string_view where) {
  std::string message = "no node with id=";
  message += id_text;
  message += where;
  set_error(PyExc_KeyError, message);
}

void raise_missing_node(const StableId& id) { raise_missing_node(id.to_text()); }

Node updated_node(Node current, const std::optional<std::string>& summary,
                  std::optional<Value::Map> props) {
  // A summary of nullopt keeps the current one, an empty string clears it, and any other text
  // replaces it. Given props replace the whole map rather than merging into it. For example,
  // summary "" on a node summarised "x" leaves it with no summary.
  if (summary) {
    if (summary->empty()) {
      current.summary.reset();
    } else {
      current.summary = *summary;
    }
  }
  if (props) current.props = std::move(*props);
  return current;
}

}  // namespace vesk::py
