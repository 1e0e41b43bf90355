// `_vesk._copy(source, dest, progress=None)`: copies a repository between two targets
// (repository file paths or PostgreSQL URIs, in any combination), for the command line
// `python -m pyvesk copy SRC DST`. Private to the package; not part of the public API.
//
//   _copy(source, dest, progress=None) -> {"blocks": int, "bytes": int, "heads": int}
//
// Every block reachable from the source's operation heads is copied byte for byte, then
// the heads (repo/copy.h). The source must be an existing repository (nothing is
// created there: VeskError "not a repository file: <reason>" for a path that cannot
// hold one, "store: io: postgres: no repository in schema ..." for an empty schema).
// The destination is created when absent; it may hold no heads other than the
// source's (VeskError "destination already holds another repository" otherwise), so
// running a finished or interrupted copy again is allowed. `progress`, when given, is
// called as progress(blocks, bytes) after every batch; an exception it raises stops
// the copy and is raised again. Store failures raise VeskError with the error's text.
//
// Thread rules: called with the interpreter lock; releases it while copying and takes
// it back only to call `progress`.
#pragma once

#include <Python.h>

namespace vesk::py {

// Adds `_copy` to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_copy_function(PyObject* module);

}  // namespace vesk::py
