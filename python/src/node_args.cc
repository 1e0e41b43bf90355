#include "node_args.h"

#include <utility>

#include "args.h"
#include "convert.h"

namespace vesk::py {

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

}  // namespace vesk::py
