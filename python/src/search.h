// Repo.search: ranked retrieval with every retriever setting, caller-supplied reranker
// and token counter, graph and community expansion over the commit's own edges.
//
// Thin: the arguments are parsed and checked first, the current handle is copied (read
// frame, as retrieve), the core retrieval runs once with the interpreter lock released
// (the callables take it back for their calls), and the result is converted. An
// exception raised by a callable is re-raised unchanged and nothing is returned.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_search(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
