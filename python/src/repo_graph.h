// The graph methods of `Repo`: reads by id (get, get_many), filtered listing (nodes),
// edges and neighbours of a node, and the single-edge writes commit_edge and
// delete_edge, with their docstrings.
//
// Reads run in the read frame (arguments converted, the handle copied under the cell
// lock, the core work done with the interpreter lock released, results converted
// after). Writes run in the write frame of locked_write.h. An edge whose end is absent
// is never returned or followed.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

#include <optional>

#include "errors.h"
#include "vesk/objects/edge.h"
#include "py_ref.h"
#include "vesk/repo/graph_reads.h"

namespace vesk::py {

PyObject* repo_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_get_many(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_neighbors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_commit_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_delete_edge(PyObject* self, PyObject* args, PyObject* kwargs);

// Raises KeyError "no node with id=" + the id's canonical text.
void raise_missing_node(const StableId& id);

}  // namespace vesk::py
