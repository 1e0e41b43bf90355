// Repo.reembed(author, model, fn, *, batch=1000, progress=None): moves a repository to a
// new embedding model. Every node whose current version has a summary and no embedding
// under `model` gets one from `fn`, `batch` nodes per call of `fn` and per commit, so
// the work done stays done when it is interrupted and a second run embeds only the
// rest. When it completes, the handle embeds with (model, fn) from then on, as if it had
// been opened with that embedder.
//
// Thread rules: called by the interpreter with the interpreter lock held; the scans run
// with it released, the embedder and `progress` with it held.
#pragma once

#include <Python.h>

namespace vesk::py {

PyObject* repo_reembed(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
