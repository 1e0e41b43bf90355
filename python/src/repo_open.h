// Opening repositories from Python: the static method Repo.open(target, *, typed=True)
// and the dispatch on the kind of target behind it.
//
// A target names where a repository lives (store_targets.h): ":memory:" for a new
// in-memory repository, a "postgresql://" (or "postgres://") URI for a repository in
// PostgreSQL, anything else a repository file (both opened, or created and initialised
// when they hold no operation head). New kinds of target are one more branch of
// `open_target`.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <string>

#include "errors.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk::py {

// The argument `name` naming a lexical analysis: "simple" or "unicode" (ValueError
// naming the argument otherwise, TypeError for a value that is not a str).
[[nodiscard]] PyResult<LexicalAnalysis> analysis_arg(PyObject* obj, const char* name);

// A fresh in-memory repository (init_memory's behaviour). Raises by the core error.
[[nodiscard]] PyResult<ReadonlyRepo> init_memory_repo();

// The repository file at `path` (open_or_init's behaviour): opened, or initialised when
// its op-heads store is empty. Any other failure of the open raises VeskError with the
// error's full text; failures to open the file or to initialise raise by the core error.
[[nodiscard]] PyResult<ReadonlyRepo> open_or_init_file(const std::string& path);

// Repo.open(target, *, typed=True): bound to the Repo class (`type`).
PyObject* repo_open(PyObject* type, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
