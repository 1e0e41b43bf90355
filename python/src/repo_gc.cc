/*
 * Runs Repo.gc: after a snapshot of the cell's handle and the refuse_writes check, repo_gc asks
 * for the maintenance lock. A held lock means collection runs on the snapshot with the interpreter
 * lock released. An empty lock means collection runs under the cell lock on the cell's current
 * handle. report_to_py turns the counts into a dict.
 */
#include "repo_gc.h"

#include <memory>
#include <optional>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "maintenance_lock.h"
#include "py_ref.h"
#include "repo_object.h"
#include "vesk/repo/gc.h"

namespace vesk::py {

namespace {

PyObject* report_to_py(const GcReport& report) {
  const std::pair<const char*, uint64_t> fields[] = {
      {"blocks_removed", report.blocks_removed},
      {"bytes_removed", report.bytes_removed},
      {"blocks_kept", report.blocks_kept},
  };
  return counts_to_py(fields).release();
}

}  // namespace

PyObject* repo_gc(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    if (!handle || refuse_writes(cell, *handle)) return nullptr;
    auto lock = take_maintenance_lock(*handle);
    if (!lock) return nullptr;
    Result<GcReport> report = GcReport{};
    // A failure to take the lock has already returned; the empty case keeps out only this
    // process's threads.
    if (*lock) {
      GilRelease released;
      report = collect_garbage(*handle->blockstore(), *handle->op_heads());
      // The lock is released before the interpreter lock is taken back.
      lock->reset();
    } else {
      // The only writer is this process: its writes wait for the handle's lock.
      CellLock held(cell);
      if (held.closed()) {
        raise_closed();
        return nullptr;
      }
      if (!held.usable()) {
        raise_poisoned();
        return nullptr;
      }
      report = collect_garbage(*held.current().blockstore(), *held.current().op_heads());
    }
    if (!report) {
      raise_error(report.error());
      return nullptr;
    }
    return report_to_py(*report);
  });
}

}  // namespace vesk::py
