// Opening repositories from Python: the static method Repo.open(target, *, typed=True)
// and the target dispatch it shares with the older constructors.
//
// A target names where a repository lives: ":memory:" for a new in-memory repository,
// a "postgresql://" (or "postgres://") URI for a repository in PostgreSQL, anything else
// a repository file (both opened, or created and initialised when they hold no
// operation head). New kinds of target are one more branch of `open_target`.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <string>

#include "errors.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk::py {

// The target that names a new in-memory repository.
inline constexpr char kMemoryTarget[] = ":memory:";

// The argument `name` naming a lexical analysis: "simple" or "unicode" (ValueError
// naming the argument otherwise, TypeError for a value that is not a str).
[[nodiscard]] PyResult<LexicalAnalysis> analysis_arg(PyObject* obj, const char* name);

// A fresh in-memory repository (init_memory's behaviour). Raises by the core error.
[[nodiscard]] PyResult<ReadonlyRepo> init_memory_repo();

// The repository file at `path` (open_or_init's behaviour): opened, or initialised when
// its op-heads store is empty. Any other failure of the open raises VeskError with the
// error's full text; failures to open the file or to initialise raise by the core error.
[[nodiscard]] PyResult<ReadonlyRepo> open_or_init_file(const std::string& path);

// The repository in PostgreSQL that `uri` names, opened or initialised; concurrent
// first opens make one root. Any failure raises VeskError with the error's full text
// (the password masked). Releases the interpreter lock while it talks to the server.
[[nodiscard]] PyResult<ReadonlyRepo> open_or_init_pg(const std::string& uri);

// The repository `target` names (see above).
[[nodiscard]] PyResult<ReadonlyRepo> open_target(const std::string& target);

// Repo.open(..., readonly=True): the existing repository file `target` opened for
// reading beside another process's writer (nothing created; VeskError when it is
// missing or not a repository), or a PostgreSQL repository as open_target opens it;
// ":memory:" raises ValueError.
[[nodiscard]] PyResult<ReadonlyRepo> open_readonly_target(const std::string& target);

// Repo.open(target, *, typed=True): bound to the Repo class (`type`).
PyObject* repo_open(PyObject* type, PyObject* args, PyObject* kwargs);
extern const char kRepoOpenDoc[];

}  // namespace vesk::py
