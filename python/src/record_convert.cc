/*
 * Builds the dicts that the read methods return. record_to_py adds content bytes and the embedding
 * model names to the dict from node_row_to_py, and edge_to_py fills five keys. Any failed step
 * returns an empty PyRef with the Python exception left set, and the partly built objects are
 * dropped with their PyRefs.
 */
#include "record_convert.h"

#include "convert.h"

namespace vesk::py {

PyRef record_to_py(const NodeRecord& record) {
  PyRef dict = node_row_to_py(record.node);
  if (!dict) return dict;
  PyRef content = record.node.content
                      ? PyRef::steal(PyBytes_FromStringAndSize(
                            record.node.content->data(), Py_ssize_t(record.node.content->size())))
                      : PyRef::borrow(Py_None);
  PyRef models = PyRef::steal(PyList_New(0));
  if (!content || !models) return PyRef();
  for (const auto& m : record.embedding_models) {
    PyRef name = text_to_py(m);
    if (!name || PyList_Append(models.get(), name.get()) < 0) return PyRef();
  }
  if (PyDict_SetItemString(dict.get(), "content", content.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "embeddings", models.get()) < 0)
    return PyRef();
  return dict;
}

PyRef edge_to_py(const Edge& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  // All five conversions run before any is checked; a null one ends the loop at its key.
  PyRef values[5] = {
      text_to_py(edge.id.to_text()), text_to_py(edge.src.to_text()),
      text_to_py(edge.dst.to_text()), text_to_py(edge.etype), prop_map_to_py(edge.props),
  };
  static constexpr const char* kKeys[] = {"edge_id", "src", "dst", "etype", "props"};
  for (size_t i = 0; i < 5; ++i) {
    if (!values[i] || PyDict_SetItemString(dict.get(), kKeys[i], values[i].get()) < 0)
      return PyRef();
  }
  return dict;
}

}  // namespace vesk::py
