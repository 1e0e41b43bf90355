#include "repo_cell.h"

#include <exception>
#include <optional>
#include <string>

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

void raise_closed() {
  PyObject* cls = vesk_error_type();
  set_error(cls ? cls : PyExc_RuntimeError, "repository is closed");
}

void raise_readonly() {
  PyObject* cls = vesk_error_type();
  set_error(cls ? cls : PyExc_RuntimeError,
            "this Repo was opened with readonly=True and takes no writes; write through "
            "the process that opened the file for writing, then refresh() here");
}

void raise_pinned(const Cid& op_id) {
  PyObject* cls = vesk_error_type();
  set_error(cls ? cls : PyExc_RuntimeError,
            "this Repo is pinned to the past at operation " + op_id.to_text() +
                " and is read-only; write through the current handle");
}

PyResult<ReadonlyRepo> snapshot(RepoCell& cell) {
  std::optional<ReadonlyRepo> copy;
  bool closed = false;
  {
    CellLock lock(cell);
    closed = lock.closed();
    if (!closed && lock.usable()) copy = lock.current();
  }
  if (!copy) {
    closed ? raise_closed() : raise_poisoned();
    return py_error();
  }
  return std::move(*copy);
}

}  // namespace vesk::py
