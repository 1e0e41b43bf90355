// What a Python `Repo` object holds: one shared RepoCell (repo_cell.h), which the
// Transactions opened from it and the handles `at` pins from it reach too. The class
// itself is made in repo_type.h; the methods reach their cell through here.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "handle_options.h"
#include "py_ref.h"
#include "repo_cell.h"
#include "vesk/prolly/chunk_cache_handle.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk::py {

struct RepoPayload {
  std::shared_ptr<RepoCell> cell;
};

// The cell of a Repo instance. REQUIRES: `self` is a Repo.
const std::shared_ptr<RepoCell>& repo_cell_of(PyObject* self);

// A new Repo of class `type` wrapping `handle` in a new cell opened with `options`,
// sharing the dense-index cache and the chunk cache of another cell on the same block
// store (new ones when null).
[[nodiscard]] PyRef wrap_repo(PyTypeObject* type, ReadonlyRepo handle,
                              HandleOptions options = {},
                              std::shared_ptr<VectorIndexCache> vector_cache = nullptr,
                              std::shared_ptr<prolly::SharedChunkCache> chunks = nullptr);

}  // namespace vesk::py
