// Repo.restore_node(author, message, id, op_id): one node brought back as it was at an
// earlier operation (its type, summary, properties and content), in one commit, whether
// it was changed since or deleted. The rest of the graph is left as it is; `revert` is
// the whole-graph counterpart.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_restore_node(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
