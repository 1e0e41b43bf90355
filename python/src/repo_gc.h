// Repo.gc(): removes the blocks of the repository that no operation reaches (left by
// refused commits and interrupted writes), keeping everything every operation reaches,
// and returns counts. See core's repo/gc.h for what is kept and when it refuses.
//
// Keeping writers out: on PostgreSQL a server-wide maintenance lock makes other
// processes' commits wait (and gc waits for the ones under way); on a file or in
// memory, where this process is the only writer, gc runs under the handle's lock, so
// this process's other threads wait for it.
//
// Thread rules: called by the interpreter with the interpreter lock held; released
// while waiting for and working under the PostgreSQL lock.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_gc(PyObject* self, PyObject* args);

}  // namespace vesk::py
