/*
 * Waits for the background index work of this handle and then reports which models the approximate
 * index covers at the head. It takes a snapshot of the handle while it still holds the interpreter
 * lock, then releases that lock to wait for the vector cache to go idle. Each model of the cache
 * whose approximate index is synced to the snapshot's head commit is collected, and the result
 * comes back as {"approximate": [model, ...]}.
 */
#include "repo_wait_indexes.h"

#include <string>
#include <vector>

#include "errors.h"
#include "gil.h"
#include "py_ref.h"
#include "repo_cell.h"
#include "repo_object.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk::py {

PyObject* repo_wait_for_indexes(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    if (!handle) return nullptr;
    std::vector<std::string> approximate;
    {
      // The interpreter lock is released only around the wait and the cache queries, which touch
      // no Python objects.
      GilRelease unlocked;
      cell.vector_cache->wait_idle();
      // With no head commit, the list stays empty.
      if (const auto head = handle->head_commit()) {
        for (const std::string& model : cell.vector_cache->models()) {
          if (cell.vector_cache->ann_synced_to(vector_cache_key(*head, model)))
            approximate.push_back(model);
        }
      }
    }
    // Python objects are built only after the lock is taken back; the models are appended in the
    // order the cache listed them.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& model : approximate) {
      PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(model.data(), Py_ssize_t(model.size())));
      if (!name || PyList_Append(list.get(), name.get()) != 0) return nullptr;
    }
    PyRef out = PyRef::steal(PyDict_New());
    if (!out || PyDict_SetItemString(out.get(), "approximate", list.get()) != 0) return nullptr;
    return out.release();
  });
}

}  // namespace vesk::py
