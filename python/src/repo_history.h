// The history methods of `Repo`: log(limit=None), at(op_id=None, *, time=None),
// diff(from_op, to_op=None), history(node_id, limit=None) and
// revert(author, message, op_id) and conflicts(since=None), declared in repo_methods.h.
//
// The reads copy the current handle (the read frame of read_frame.h) and walk the
// history with the interpreter lock released. `at` returns a new Repo pinned at the
// operation (HandleOptions::pinned): its reads answer as of then, its writes raise
// VeskError. `revert` is a write: it holds the cell lock for the whole commit.
//
// Operation ids are the text form `op_id()` gives. A text that is not a Cid, or a Cid
// that names no operation of the repository, raises ValueError.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

#include "errors.h"
#include "vesk/codec/cid.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk::py {

// The operation id given as argument `name`: a str holding a Cid's text form
// (ValueError otherwise).
[[nodiscard]] PyResult<Cid> op_id_arg(PyObject* obj, const char* name);

// `handle`'s repository pinned at operation `op`. ValueError when the repository holds
// no block under `op` or the block is not an operation; other failures as their kind.
// Releases the interpreter lock while it loads.
[[nodiscard]] PyResult<ReadonlyRepo> load_pinned(const ReadonlyRepo& handle, const Cid& op);

// The newest operation of `handle`'s history at or before `time` (microseconds), as
// `at(time=...)` picks it; ValueError "compacted: ..." when a compaction dropped every
// such operation, "no operation at or before time T" when there never was one. Releases
// the interpreter lock while it reads.
[[nodiscard]] PyResult<Cid> operation_at_time_arg(const ReadonlyRepo& handle, size_t time);

PyObject* repo_log(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_at(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_diff(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_history(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_revert(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_conflicts(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
