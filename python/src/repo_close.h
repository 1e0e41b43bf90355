// Closing a Python Repo: Repo.close(), and the context manager (`with Repo.open(...) as
// repo:` closes it on the way out, whether by an exception or not).
//
// Closing drops the handle's stores at once (a repository file's lock is released, so
// the file can be opened again, by this process or another), together with the
// handles `at` pinned from it. Every later call on any of them, and on transactions
// opened from them, raises VeskError "repository is closed". Closing twice is allowed.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

#include <memory>

#include "repo_cell.h"

namespace vesk::py {

PyObject* repo_close(PyObject* self, PyObject* unused);
PyObject* repo_enter(PyObject* self, PyObject* unused);
PyObject* repo_exit(PyObject* self, PyObject* args);

// Records `pinned` (the cell of a handle `at` made from `parent`) so it closes with
// `parent`.
void adopt_pinned(RepoCell& parent, const std::shared_ptr<RepoCell>& pinned);

}  // namespace vesk::py
