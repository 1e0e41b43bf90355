/*
 * Gives Python Repo instances their payload: wrap_repo boxes a newly made RepoCell around an
 * opened handle and its caches, and repo_cell_of reads that shared cell back out of an instance.
 */
#include "repo_object.h"

#include <utility>

#include "boxed.h"

namespace vesk::py {

const std::shared_ptr<RepoCell>& repo_cell_of(PyObject* self) {
  return payload_of<RepoPayload>(self).cell;
}

PyRef wrap_repo(PyTypeObject* type, ReadonlyRepo handle, HandleOptions options,
                std::shared_ptr<VectorIndexCache> vector_cache,
                std::shared_ptr<prolly::SharedChunkCache> chunks) {
  return new_boxed(type, RepoPayload{std::make_shared<RepoCell>(
                             std::move(handle), std::move(options), std::move(vector_cache),
                             std::move(chunks))});
}

}  // namespace vesk::py
