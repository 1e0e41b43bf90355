#include "fsck_function.h"

#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "fsck_command.h"
#include "pg_target.h"
#include "gil.h"
#include "py_ref.h"
#include "vesk/repo/fsck.h"
#include "store_targets.h"

namespace vesk::py {
namespace {

constexpr char kProgram[] = "python -m pyvesk fsck";

// The check of a repository in PostgreSQL (which must exist: nothing is created), with
// the URI's password masked wherever the output names it. Runs without the interpreter
// lock.
FsckCommandRun run_pg_fsck(const std::string& uri) {
  auto target = parse_pg_target(uri);
  const std::string shown = target ? target->masked : std::string("postgresql://...");
  std::optional<std::string> refusal;
  auto stores = open_existing_stores(uri, refusal);
  if (!stores) return fsck_command_output(kProgram, shown, fail(std::move(stores).error()));
  return fsck_command_output(kProgram, shown, fsck(*stores->blockstore, *stores->op_heads));
}

PyObject* fsck_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"path"};
    static constexpr Signature kSig{"_fsck", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto path = str_arg(bound[0], "path");
    if (!path) return nullptr;

    FsckCommandRun run;
    {
      GilRelease unlocked;
      run = is_pg_uri(*path) ? run_pg_fsck(*path) : run_fsck_command(kProgram, *path);
    }
    PyRef out = text_to_py(run.out);
    PyRef err = text_to_py(run.err);
    if (!out || !err) return nullptr;
    return Py_BuildValue("(iOO)", run.exit_status, out.get(), err.get());
  });
}

PyMethodDef kFsckFunctions[] = {
    {"_fsck", as_py_cfunction(fsck_function), METH_VARARGS | METH_KEYWORDS,
     "_fsck(path)\n--\n\n"
     "Runs `python -m pyvesk fsck path`: checks the repository at `path` (a\n"
     "repository file or a PostgreSQL URI \"postgresql://...\") without\n"
     "changing it and returns (exit_status, stdout_text, stderr_text)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_fsck_function(PyObject* module) { return PyModule_AddFunctions(module, kFsckFunctions); }

}  // namespace vesk::py
