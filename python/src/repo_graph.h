// The graph methods of `Repo`: reads by id (get, get_many), filtered listing (nodes),
// edges and neighbours of a node, and the single-edge writes commit_edge and
// delete_edge (declared in repo_methods.h).
//
// Reads run in the read frame of read_frame.h (arguments converted, the handle copied
// under the cell lock, the core work done with the interpreter lock released, results
// converted after). Writes run in the write frame of locked_write.h. An edge whose end is absent
// is never returned or followed.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_get_many(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_neighbors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_commit_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_delete_edge(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
