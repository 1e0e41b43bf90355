// `_vesk._fsck(path)`: the command `python -m pyvesk fsck PATH` (pyvesk/__main__.py),
// through the fsck front end shared with the vesk_fsck program (cli/fsck_command.h).
// PATH may also be a PostgreSQL URI ("postgresql://..."): the repository in its schema
// is checked the same way (a schema without the repository's tables is reported as
// unreadable, and nothing is created), with any password in the URI masked.
// Private to the package (leading underscore); not part of the public API.
//
//   _fsck(path) -> (exit_status, stdout_text, stderr_text)
//
// The texts and statuses are the front end's, with "python -m pyvesk fsck" as the
// program name on the error line. A wrong argument type raises TypeError; a path that
// is not valid text raises UnicodeEncodeError.
//
// Thread rules: called with the interpreter lock; `_fsck` releases that lock while it
// opens the file and walks the blocks, so other Python threads run meanwhile.
#pragma once

#include <Python.h>


namespace vesk::py {

// Adds `_fsck` to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_fsck_function(PyObject* module);

}  // namespace vesk::py
