/*
 * Implements Repo.purge. The arguments are converted and checked with the interpreter lock held,
 * then a snapshot of the handle and the maintenance lock are taken. The purge runs inside
 * write_handle with the interpreter lock released. When the core returns an operation id, the
 * repository is reloaded at that operation. When it returns none, the state is kept and the
 * unknown ids are recorded, then raised as a missing node once the lock is back. The vector cache
 * is discarded both before and after the write, and the new operation id is returned as text.
 */
#include "repo_purge.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "maintenance_lock.h"
#include "node_args.h"
#include "py_ref.h"
#include "repo_graph.h"
#include "method_decl.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "vesk/repo/purge.h"

namespace vesk::py {

namespace {

// Parses node_ids into stable ids in sequence order. An empty sequence raises ValueError, and the
// first item that is not a str or fails to parse stops the conversion with its error.
PyResult<std::vector<StableId>> ids_arg(PyObject* obj) {
  // A str is a sequence too: refused, so "abc" is not read as three ids.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    set_error(PyExc_TypeError, "argument 'node_ids': expected a list of str, got " +
                                   type_name_of(obj));
    return py_error();
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means PySequence_Size has already set the exception.
  if (n < 0) return py_error();
  if (n == 0) {
    set_error(PyExc_ValueError, "argument 'node_ids': expected at least one node id");
    return py_error();
  }
  std::vector<StableId> ids;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return py_error();
    auto text = str_arg(item.get(), "node_ids");
    if (!text) return py_error();
    auto id = parse_node_id(*text);
    if (!id) return py_error();
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

PyObject* repo_purge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kPurge>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_node_ids, py_reason] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    auto message = str_arg(py_message, "message");
    if (!message) return nullptr;
    // Checked before ids_arg, which would otherwise pass a null object to PyUnicode_Check.
    if (py_node_ids == nullptr) {
      set_error(PyExc_TypeError, "argument 'node_ids': expected a list of str, got None");
      return nullptr;
    }
    auto ids = ids_arg(py_node_ids);
    if (!ids) return nullptr;
    auto reason = opt_str_arg(py_reason, "reason");
    if (!reason) return nullptr;
    PurgeRequest request{std::move(*ids), std::move(*author), std::move(*message),
                         std::move(*reason), std::nullopt};

    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    // refuse_writes sets the error itself when the handle may not be written, so a bare return
    // suffices.
    if (!handle || refuse_writes(cell, *handle)) return nullptr;
    // Taken before the interpreter lock is released and reset only at the end of the released
    // block, so other processes stay out for the whole purge.
    auto lock = take_maintenance_lock(*handle);
    if (!lock) return nullptr;
    std::vector<StableId> unknown;
    WriteOutcome<Cid> outcome;
    {
      GilRelease released;
      // Copy writes queued from the state before are dropped, not run after the purge.
      cell.vector_cache->discard();
      outcome = write_handle(cell, [&](const ReadonlyRepo& current) -> Result<ReadonlyRepo> {
        VESK_TRY(purged, purge_nodes(current, request));
        // No operation id means nothing was purged. Returning the current state lets the write
        // succeed, and the unknown ids are raised after the interpreter lock is retaken.
        if (!purged.op_id) {
          unknown = std::move(purged.unknown);
          return current;
        }
        // The cell must end up holding the post-purge state, so it is reloaded at the operation
        // the purge produced.
        return ReadonlyRepo::load_at(current.blockstore(), current.op_heads(), *purged.op_id);
      });
      lock->reset();
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    if (!unknown.empty()) {
      // Only the first unknown id is named in the error.
      raise_missing_node(unknown.front());
      return nullptr;
    }
    // Nothing made from the state before the purge may be written after it.
    cell.vector_cache->discard();
    return text_to_py(outcome.value->to_text()).release();
  });
}

}  // namespace vesk::py
