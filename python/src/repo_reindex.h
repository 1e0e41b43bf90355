// Repo.reindex_lexical(author, *, analysis="unicode", batch=1000, progress=None): moves
// every node of the repository to one lexical analysis, a commit per batch
// (vesk/repo/lexical_reindex.h), so an interrupted run keeps its committed batches and
// a second run finishes the rest.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_reindex_lexical(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
