// The `Repo` class (pyvesk.Repo): a repository handle Python code creates, reads and
// commits through. Its instances hold one shared RepoCell (repo_object.h), which the
// Transactions opened from it share. Its method table is made from the declarations of
// repo_methods.h. There is no public constructor: instances come
// from the static methods init_memory(), open_or_init(path) and open(target, *, typed)
// (repo_open.h); the handle's options (handle_options.h) live in the cell.
//
// Methods that write (commit_node, delete_node, update_node) convert every argument
// first, then hold the cell lock together with the interpreter lock for the whole
// write, and swap the new handle in only when the commit succeeded. op_id and
// head_commit_cid read the handle under the lock. query and retrieve (repo_reads.h)
// copy the handle and let go of both locks while the core works.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

// What the methods reach: a Repo's cell (repo_object.h) and the write frame with the
// commit options (locked_write.h). Method files include those directly.
#include "locked_write.h"
#include "repo_object.h"

namespace vesk::py {

// Creates the Repo class for `module` (a new reference; nullptr with an exception set
// on failure).
[[nodiscard]] PyObject* make_repo_type(PyObject* module);

}  // namespace vesk::py
