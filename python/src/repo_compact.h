// Repo.compact(before): drops the history older than one operation (core's
// repo/compact.h), removes the blocks nothing reaches any more and compacts the storage.
// `before` is an operation id (followed through the operation map as `at()` does) or a
// time (the newest operation at or before it).
//
// Keeping writers out: as Repo.gc (repo_gc.h): the PostgreSQL maintenance lock for
// other processes, the handle's lock for this process's threads.
//
// Thread rules: called with the interpreter lock held; released while working.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_compact(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
