// `_vesk._fsck_dense(path, drop=False)`: the check of the persisted dense indexes kept
// beside a repository file's tables (derived data: never needed for correctness), and
// dropping them, for `python -m pyvesk fsck --dense / --drop-dense`. Private to the
// package; not part of the public API.
//
//   _fsck_dense(path, drop=False) -> {"records": int, "bytes": int, "indexes": int,
//                                     "unused": int,
//                                     "unused_bytes": int, "problems": [str, ...],
//                                     "dropped": int}
//
// The check runs first (see retrieve/vector_fsck.h); with drop=True every derived record
// is then removed ("dropped" counts them; 0 otherwise). The file must be an existing
// repository file, as for `_fsck`: anything else raises VeskError "not a repository
// file: " + the reason; a file that cannot be opened raises VeskError. `path` must be a
// str and `drop` a bool (TypeError otherwise).
//
// Thread rules: called with the interpreter lock; it releases that lock while it opens
// the file, checks and drops.
#pragma once

#include <Python.h>

namespace vesk::py {

// Adds `_fsck_dense` to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_dense_fsck_function(PyObject* module);

}  // namespace vesk::py
