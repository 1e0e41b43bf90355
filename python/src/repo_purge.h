// Repo.purge(author, message, node_ids, *, reason=None): erases nodes from the whole
// history (core's repo/purge.h): every read, at every operation, stops returning them;
// their blocks leave the store; old operation ids keep loading through the operation
// map; the repository's free space is cleared (Blockstore::clear_free_space) so their
// bytes do not stay behind in freed pages or rows.
//
// Keeping writers out: as Repo.gc (repo_gc.h): the PostgreSQL maintenance lock for
// other processes, the handle's lock for this process's threads.
//
// Thread rules: called with the interpreter lock held; released while working.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_purge(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
