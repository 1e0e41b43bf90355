/*
 * Implements Repo.compact. The argument `before` is resolved to an operation on a snapshot of the
 * handle, then the maintenance lock is taken. compact_history runs inside write_handle with the
 * interpreter lock released, so the compacted operation becomes the cell's handle. The report's
 * counts come back as a dict of ints plus storage_skipped, which holds the skip text or None.
 */
#include "repo_compact.h"

#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "maintenance_lock.h"
#include "method_decl.h"
#include "py_ref.h"
#include "repo_history.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "time_arg.h"
#include "vesk/repo/compact.h"
#include "vesk/repo/op_map.h"

namespace vesk::py {

namespace {

// The operation `before` names on `handle`: an id (through the operation map, and
// refused when the map sends it to a compaction's marker) or a time.
PyResult<Cid> before_arg(const ReadonlyRepo& handle, PyObject* before) {
  // A str is an operation id, resolved by load_pinned through the operation map; the resolved
  // handle's operation id is returned rather than the id as given.
  if (PyUnicode_Check(before)) {
    auto given = op_id_arg(before, "before");
    if (!given) return py_error();
    // load_pinned raises what at() raises: unknown, not an operation, compacted.
    auto pinned = load_pinned(handle, *given);
    if (!pinned) return py_error();
    return pinned->op_id();
  }
  auto time = time_arg(before, "before");
  if (!time) {
    // A TypeError from time_arg is replaced with one naming both accepted kinds, since any non-str
    // value lands here; other errors pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      set_error(PyExc_TypeError, "argument 'before': expected an operation id (str) or a time "
                                 "(int microseconds or aware datetime), got " +
                                     type_name_of(before));
    }
    return py_error();
  }
  return operation_at_time_arg(handle, *time);
}

PyObject* report_to_py(const CompactReport& report) {
  const std::pair<const char*, uint64_t> fields[] = {
      {"operations_removed", report.operations_removed},
      {"commits_removed", report.commits_removed},
      {"blocks_removed", report.gc.blocks_removed},
      {"bytes_removed", report.gc.bytes_removed},
      {"blocks_kept", report.gc.blocks_kept},
      {"storage_bytes_before", report.storage.bytes_before},
      {"storage_bytes_after", report.storage.bytes_after},
  };
  PyRef out = counts_to_py(fields);
  if (!out) return nullptr;
  PyRef skipped = report.storage.skipped.empty() ? PyRef::borrow(Py_None)
                                                 : text_to_py(report.storage.skipped);
  if (!skipped || PyDict_SetItemString(out.get(), "storage_skipped", skipped.get()) != 0)
    return nullptr;
  return out.release();
}

}  // namespace

PyObject* repo_compact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kCompact>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_before] = *bound;
    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    // Writes are refused before `before` is resolved or any lock is taken, and the pinned message
    // names the snapshot's operation.
    if (!handle || refuse_writes(cell, *handle)) return nullptr;
    auto before = before_arg(*handle, py_before);
    if (!before) return nullptr;
    auto lock = take_maintenance_lock(*handle);
    if (!lock) return nullptr;

    CompactReport report;
    WriteOutcome<Cid> outcome;
    {
      GilRelease released;
      // The request carries only `before`. When the report names no new operation, the current
      // handle is given back; otherwise the handle loaded at the compaction's operation replaces
      // it.
      outcome = write_handle(cell, [&](const ReadonlyRepo& current) -> Result<ReadonlyRepo> {
        VESK_TRY(done, compact_history(current, CompactRequest{*before, std::nullopt}));
        report = std::move(done);
        if (!report.op_id) return current;
        return ReadonlyRepo::load_at(current.blockstore(), current.op_heads(), *report.op_id);
      });
      // The maintenance lock is dropped here, still without the interpreter lock, once the write
      // has finished.
      lock->reset();
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    if (report.not_in_history) {
      // The head moved past `before` on another writer's history between the check and
      // the lock: the operation is not one this history holds.
      set_error(PyExc_ValueError, "unknown operation: " + before->to_text());
      return nullptr;
    }
    return report_to_py(report);
  });
}

}  // namespace vesk::py
