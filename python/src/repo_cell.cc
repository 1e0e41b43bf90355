/*
 * Implements the cell lock and the functions around it. CellLock takes the mutex and poisons the
 * cell when its scope is unwound by an exception. The raise_* helpers set VeskError, or
 * RuntimeError when that type is unavailable. snapshot copies the current handle for reads.
 * follow_heads runs under the lock and moves the handle to the repository's heads, having the
 * vector cache prepare indexes for the new handle before it replaces the old one.
 */
#include "repo_cell.h"

#include <exception>
#include <optional>
#include <string>

#include "errors.h"
#include "gil.h"

namespace vesk::py {

// The count of exceptions in flight is recorded at entry so the destructor can tell an unwinding
// scope from a normal exit, even when the lock is taken inside a catch handler.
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

bool refuse_writes(const RepoCell& cell, const ReadonlyRepo& handle) {
  if (cell.options.readonly) {
    raise_readonly();
    return true;
  }
  if (cell.options.pinned) {
    raise_pinned(handle.op_id());
    return true;
  }
  return false;
}

std::shared_ptr<VectorIndexCache> new_vector_cache(const HandleOptions& options) {
  auto cache = std::make_shared<VectorIndexCache>(kSegmentBits, /*background=*/true);
  cache->set_ann_threshold(options.ann_threshold);
  return cache;
}

void prepare_followed(const RepoCell& cell, const ReadonlyRepo& next) {
  if (next.head_commit()) cell.vector_cache->prepare(next.blockstore(), next.head_commit(), {});
}

Status follow_heads(CellLock& lock, const RepoCell& cell, Follow mode) {
  if (!cell.options.follow_heads || cell.options.pinned) return {};
  const ReadonlyRepo& current = lock.current();
  VESK_TRY(heads, current.op_heads()->heads());
  // A single head that is already the handle's operation means nothing to load; this is the one
  // read of the heads when nothing moved.
  if (heads.size() == 1 && heads.front() == current.op_id()) return {};
  // Heads that moved to one operation are loaded as they are; forked heads are merged
  // (as opening does) for a read and left to the next read by a write.
  if (heads.size() == 1) {
    VESK_TRY(next, ReadonlyRepo::load_at(current.blockstore(), current.op_heads(), heads[0]));
    prepare_followed(cell, next);
    lock.replace(std::move(next));
  } else if (mode == Follow::kRead) {
    VESK_TRY(next, ReadonlyRepo::open(current.blockstore(), current.op_heads()));
    prepare_followed(cell, next);
    lock.replace(std::move(next));
  }
  return {};
}

PyResult<ReadonlyRepo> snapshot(RepoCell& cell) {
  std::optional<ReadonlyRepo> copy;
  std::optional<Error> error;
  bool poisoned = false;
  bool closed = false;
  auto take = [&] {
    CellLock lock(cell);
    if (lock.closed()) {
      closed = true;
      return;
    }
    if (!lock.usable()) {
      poisoned = true;
      return;
    }
    if (auto followed = follow_heads(lock, cell, Follow::kRead); !followed) {
      error = std::move(followed).error();
      return;
    }
    copy = lock.current();
  };
  // Only a following cell releases the interpreter lock, since follow_heads may wait while reading
  // the heads; any other cell takes the copy with it held.
  if (cell.options.follow_heads && !cell.options.pinned) {
    GilRelease unlocked;
    take();
  } else {
    take();
  }
  // The outcomes are raised only after the lock is released and, for a following cell, after the
  // interpreter lock is back, since setting a Python exception needs the interpreter lock.
  if (closed) {
    raise_closed();
    return py_error();
  }
  if (poisoned) {
    raise_poisoned();
    return py_error();
  }
  if (error) {
    raise_error_as(vesk_error_or_runtime(), *error);
    return py_error();
  }
  return std::move(*copy);
}

}  // namespace vesk::py
