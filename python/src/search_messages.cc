/*
 * Gives two of search's failures messages in this library's terms. raise_search_error handles a
 * failed retrieval and check_where_value vets each `where` value before it is converted. Every
 * other retrieval error goes to raise_error unchanged.
 */
#include "search_messages.h"


namespace vesk::py {
namespace {

// Puts the key between single quotes as it is, with no escaping: a key of `k` prints as 'k'.
std::string repr_of_key(const std::string& key) { return "'" + key + "'"; }

}  // namespace

void raise_search_error(const Error& error) {
  if (error.is(RepoCode::kNoSelectors)) {
    set_error(PyExc_ValueError,
              "search(): no filters or rankers configured. A text query needs a text lane: "
              "open the repository with Repo.open(target, embedder=(model, fn)) for vectors and/or "
              "lexical=True for the built-in lexical lane; or pass vector= and model=, "
              "sparse=, ntype= or where=");
    return;
  }
  raise_error(error);
}

PyResult<void> check_where_value(const std::string& key, PyObject* value) {
  // Only these four container kinds are refused here; any other value passes, and
  // prop_value_from_py in where_from_py decides whether it converts.
  if (PyList_Check(value) || PyTuple_Check(value) || PyAnySet_Check(value) ||
      PyDict_Check(value)) {
    set_error(PyExc_ValueError,
              "argument 'where': unsupported prop value type " + type_name_of(value) +
                  " for key " + repr_of_key(key) + ": where holds equalities (key=value) only; "
                  "for any-of, not-equal and ranges use the filters of pyvesk.Memory "
                  "(\"$in\", \"$ne\", \"$gt\", ...)");
    return py_error();
  }
  return {};
}

}  // namespace vesk::py
