// Repo.refresh(): brings a handle up to the repository's current state, for every kind
// of target. It reads the operation heads again, as opening does: one head is loaded;
// several (writers in other processes, or this handle's own stale writes) are folded
// into one merge operation first. Returns whether the handle changed. A handle pinned
// to the past (Repo.at) refuses, as its writes do.
//
// Thread rules: requires the interpreter lock; runs under the Repo's cell lock like a
// write (it may write a merge), so it is ordered with this Repo's other writes.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_refresh(PyObject* self, PyObject* unused);

}  // namespace vesk::py
