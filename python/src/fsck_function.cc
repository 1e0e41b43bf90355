/*
 * Implements the package-private `_fsck` module function: it binds one required `path` argument,
 * converts it to text, runs the shared fsck front end with the interpreter lock released, and
 * returns the exit status with both captured texts as a tuple.
 */
#include "fsck_function.h"

#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "fsck_command.h"
#include "gil.h"
#include "method_decl.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

constexpr char kProgram[] = "python -m pyvesk fsck";

constexpr MethodDecl<1> kFsck{
    "_fsck",
    {required("path")},
    "Runs `python -m pyvesk fsck path`: checks the repository at `path` (a\n"
    "repository file or a PostgreSQL URI \"postgresql://...\") without\n"
    "changing it and returns (exit_status, stdout_text, stderr_text).",
    Receiver::kNone,
};

PyObject* fsck_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<kFsck>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_path] = *bound;
    auto path = str_arg(py_path, "path");
    if (!path) return nullptr;

    FsckCommandRun run;
    {
      // The lock is released only around run_fsck_command, which sees plain C++ values. `path` is
      // converted before it and the output texts after it, because no Python object may be touched
      // while the lock is released.
      GilRelease unlocked;
      run = run_fsck_command(kProgram, *path);
    }
    PyRef out = text_to_py(run.out);
    PyRef err = text_to_py(run.err);
    if (!out || !err) return nullptr;
    return Py_BuildValue("(iOO)", run.exit_status, out.get(), err.get());
  });
}

PyMethodDef kFsckFunctions[] = {
    method_def<kFsck>(fsck_function),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_fsck_function(PyObject* module) { return PyModule_AddFunctions(module, kFsckFunctions); }

}  // namespace vesk::py
