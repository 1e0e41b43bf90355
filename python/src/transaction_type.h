// The `Transaction` class (pyvesk.Transaction): a staging buffer of writes (new nodes,
// each with at most one f32 embedding; node updates and removals; edges added and
// removed; embeddings for named nodes) that Repo.transaction(author, message) returns
// and that commits them all as one commit, explicitly or when a `with` block exits
// cleanly. Nothing is written before commit(), where the core transaction is made; the
// writes that name existing nodes (update_node, delete_node, add_edge, add_embedding_f32
// with `node`) read the current head when queued, to refuse unknown ids early, and the
// commit checks again against the head it starts from.
//
// Use of one object: the writes, commit and __exit__ take exclusive use of it,
// pending_count and __enter__ shared use. A call that conflicts with one
// still in progress (re-entered from a value's conversion method, or from another
// thread while such a method let go of the interpreter lock) fails at once with
// RuntimeError "Transaction is already in use" instead of waiting.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "py_ref.h"
#include "repo_cell.h"

namespace vesk::py {

// Creates the Transaction class for `module` (a new reference; nullptr with an
// exception set on failure).
[[nodiscard]] PyObject* make_transaction_type(PyObject* module);

// A new, open Transaction of class `type` on `cell`, committing as author / message.
[[nodiscard]] PyRef new_transaction(PyTypeObject* type, std::shared_ptr<RepoCell> cell,
                                    std::string author, std::string message);

}  // namespace vesk::py
