#include "fsck_function.h"

#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "fsck_command.h"
#include "gil.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

constexpr char kProgram[] = "python -m pyvesk fsck";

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
      run = run_fsck_command(kProgram, *path);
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
