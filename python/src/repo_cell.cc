#include "repo_cell.h"

#include <exception>
#include <optional>

namespace vesk::py {

CellLock::CellLock(RepoCell& cell)
    : cell_(cell), guard_(cell.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

CellLock::~CellLock() {
  // More exceptions in flight than at entry: this scope is being unwound, so whatever
  // it was doing to the cell stopped half-way.
  if (std::uncaught_exceptions() > exceptions_at_entry_) cell_.poisoned = true;
}

void raise_poisoned() {
  PyObject* cls = vesk_error_type();
  set_error(cls ? cls : PyExc_RuntimeError,
            "internal repo mutex was poisoned by a previous panic");
}

PyResult<ReadonlyRepo> snapshot(RepoCell& cell) {
  std::optional<ReadonlyRepo> copy;
  {
    CellLock lock(cell);
    if (lock.usable()) copy = lock.current();
  }
  if (!copy) {
    raise_poisoned();
    return py_error();
  }
  return std::move(*copy);
}

}  // namespace vesk::py
