/*
 * Implements Repo.refresh under the cell lock. A closed, poisoned or pinned handle raises.
 * Otherwise the repository is reopened from the same blockstore and op heads, and the cell's
 * handle is replaced only when the operation id differs.
 */
#include "repo_refresh.h"

#include <optional>
#include <utility>

#include "errors.h"
#include "py_ref.h"
#include "repo_cell.h"
#include "repo_object.h"

namespace vesk::py {

PyObject* repo_refresh(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<Error> error;
    bool changed = false;
    {
      RepoCell& cell = *repo_cell_of(self);
      CellLock lock(cell);
      if (lock.closed()) {
        raise_closed();
        return nullptr;
      }
      if (!lock.usable()) {
        raise_poisoned();
        return nullptr;
      }
      const ReadonlyRepo& current = lock.current();
      if (cell.options.pinned) {
        raise_pinned(current.op_id());
        return nullptr;
      }
      auto next = ReadonlyRepo::open(current.blockstore(), current.op_heads());
      if (!next) {
        error = std::move(next).error();
      } else {
        changed = next->op_id() != current.op_id();
        if (changed) {
          prepare_followed(cell, *next);
          // Prepared first so the handle is ready before it becomes the cell's current one.
          lock.replace(std::move(*next));
        }
      }
    }
    // Raised only after the block closes, once the cell lock has been released.
    if (error) {
      raise_error_as(vesk_error_or_runtime(), *error);
      return nullptr;
    }
    return PyRef::borrow(changed ? Py_True : Py_False).release();
  });
}

}  // namespace vesk::py
