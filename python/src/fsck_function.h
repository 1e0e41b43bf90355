// `_vesk._fsck(path)`: the read-only consistency check of a repository file, for the
// command line `python -m pyvesk fsck PATH` (pyvesk/__main__.py). Private to the
// package (leading underscore); not part of the public API.
//
//   _fsck(path) -> {"problems": [(cid text, message), ...], "heads": int,
//                   "blocks_checked": int, "blocks_missing": int,
//                   "blocks_unverified": int, "kinds": {"_kind" text: blocks}}
//
// Problems come in the order the check finds them (see repo/fsck.h); the message is
// one line without the Cid; "kinds" counts the checked blocks by their "_kind". The file must be an existing, non-empty regular file (a
// check never creates or initialises one): anything else raises VeskError
// "not a repository file: " + the reason ("no such file", "is a directory", "not a
// regular file", "empty file", or the system's error text). A file that cannot be opened (not a repository, or
// open elsewhere: the file is exclusively locked) or whose heads cannot be read raises
// VeskError with the error's full text. A wrong argument type raises TypeError.
//
// Thread rules: called with the interpreter lock; it releases that lock while it opens
// the file and walks the blocks, so other Python threads run meanwhile.
#pragma once

#include <Python.h>

#include "py_ref.h"
#include "vesk/repo/fsck.h"

namespace vesk::py {

// The dict above for `report`; empty with an exception set on failure.
[[nodiscard]] PyRef fsck_report_to_py(const FsckReport& report);

// Adds `_fsck` to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_fsck_function(PyObject* module);

}  // namespace vesk::py
