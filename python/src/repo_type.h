// The `Repo` class (pyvesk.Repo): a repository handle Python code creates, reads and
// commits through. Its instances hold one shared RepoCell (repo_cell.h), which the
// Transactions opened from it share. There is no public constructor: instances come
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

#include <memory>

#include "py_ref.h"
#include "repo_cell.h"
#include "vesk/repo/transaction.h"

namespace vesk::py {

struct RepoPayload {
  std::shared_ptr<RepoCell> cell;
};

// Creates the Repo class for `module` (a new reference; nullptr with an exception set
// on failure).
[[nodiscard]] PyObject* make_repo_type(PyObject* module);

// The cell of a Repo instance. REQUIRES: `self` is a Repo.
const std::shared_ptr<RepoCell>& repo_cell_of(PyObject* self);

// A new Repo of class `type` wrapping `handle` in a new cell opened with `options`,
// sharing the dense-index cache and the chunk cache of another cell on the same block
// store (new ones when null).
[[nodiscard]] PyRef wrap_repo(PyTypeObject* type, ReadonlyRepo handle,
                              HandleOptions options = {},
                              std::shared_ptr<VectorIndexCache> vector_cache = nullptr,
                              std::shared_ptr<prolly::SharedChunkCache> chunks = nullptr);

// The options every commit from Python uses: the clock's time, the given author and
// message, no linearisation, a fresh change id.
CommitOptions write_options(std::string author, std::string message);

}  // namespace vesk::py
