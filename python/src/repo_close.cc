#include "repo_close.h"

#include <optional>
#include <utility>
#include <vector>

#include "errors.h"
#include "repo_object.h"
#include "repo_open.h"

namespace vesk::py {

namespace {

// Closes `cell` and, depth first, the cells pinned from it; `placeholders` supplies
// the empty handle each takes instead (one per cell, made beforehand: making one is
// Python-level work, which must not run under a cell lock).
void close_cell(RepoCell& cell, std::vector<ReadonlyRepo>& placeholders) {
  std::vector<std::shared_ptr<RepoCell>> pinned;
  {
    std::optional<ReadonlyRepo> dropped;  // released after the lock
    CellLock lock(cell);
    if (lock.closed() || placeholders.empty()) return;
    cell.closed = true;
    dropped.emplace(lock.current());
    lock.replace(std::move(placeholders.back()));
    placeholders.pop_back();
    for (auto& weak : cell.pinned_cells)
      if (auto strong = weak.lock()) pinned.push_back(std::move(strong));
    cell.pinned_cells.clear();
  }
  cell.vector_cache->clear();
  for (auto& child : pinned) close_cell(*child, placeholders);
}

// How many cells close_cell(cell) may close: the cell and those pinned from it.
size_t cells_to_close(RepoCell& cell) {
  std::vector<std::shared_ptr<RepoCell>> pinned;
  {
    CellLock lock(cell);
    if (lock.closed()) return 0;
    for (auto& weak : cell.pinned_cells)
      if (auto strong = weak.lock()) pinned.push_back(std::move(strong));
  }
  size_t n = 1;
  for (auto& child : pinned) n += cells_to_close(*child);
  return n;
}

}  // namespace

PyObject* repo_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    RepoCell& cell = *repo_cell_of(self);
    std::vector<ReadonlyRepo> placeholders;
    for (size_t n = cells_to_close(cell); n > 0; --n) {
      auto empty = init_memory_repo();
      if (!empty) return nullptr;
      placeholders.push_back(std::move(*empty));
    }
    close_cell(cell, placeholders);
    return PyRef::borrow(Py_None).release();
  });
}

PyObject* repo_enter(PyObject* self, PyObject*) { return PyRef::borrow(self).release(); }

PyObject* repo_exit(PyObject* self, PyObject*) {
  PyObject* closed = repo_close(self, nullptr);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  return PyRef::borrow(Py_False).release();
}

void adopt_pinned(RepoCell& parent, const std::shared_ptr<RepoCell>& pinned) {
  CellLock lock(parent);
  std::erase_if(parent.pinned_cells, [](const auto& weak) { return weak.expired(); });
  parent.pinned_cells.push_back(pinned);
}

}  // namespace vesk::py
