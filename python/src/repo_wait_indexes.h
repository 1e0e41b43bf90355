// Repo.wait_for_indexes(): waits until the indexes this handle makes in the background
// (the head's dense indexes and their stored copies, the approximate indexes) are up to
// date, and says which models the approximate index answers for at the head. For
// benchmarks, tests and a process about to measure or hand its file over; a search
// never needs it (what is not made yet is scanned).
//
// Thread rules: requires the interpreter lock; waits with it released.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_wait_for_indexes(PyObject* self, PyObject* unused);

}  // namespace vesk::py
