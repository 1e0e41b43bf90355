#include "fsck_function.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "file_stores.h"
#include "gil.h"
#include "py_ref.h"
#include "repo/fsck.h"

namespace vesk::py {
namespace {

// What the check produced, computed without the interpreter lock.
struct FsckRun {
  std::optional<FsckReport> report;
  std::optional<Error> error;          // opening the file or reading its heads failed
  std::optional<std::string> refusal;  // why the path is not a repository file
};

// Why `path` cannot be a repository file, or nothing when it may be one. Opening
// creates a missing file and initialises an empty one; a check must do neither.
std::optional<std::string> refusal_of(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return "no such file";
  if (ec) return ec.message();
  if (status.type() == std::filesystem::file_type::directory) return "is a directory";
  if (status.type() != std::filesystem::file_type::regular) return "not a regular file";
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ec.message();
  if (size == 0) return "empty file";
  return std::nullopt;
}

FsckRun run_fsck(const std::string& path) {
  FsckRun run;
  run.refusal = refusal_of(path);
  if (run.refusal) return run;
  auto stores = open_file_stores(path);
  if (!stores) {
    run.error = std::move(stores).error();
    return run;
  }
  auto report = fsck(*stores->blockstore, *stores->op_heads);
  if (!report) {
    run.error = std::move(report).error();
    return run;
  }
  run.report = std::move(*report);
  return run;
}

// Adds `key` = `value` (a new reference, or null after a failure) to `dict`.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef count_to_py(uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }

}  // namespace

PyRef fsck_report_to_py(const FsckReport& report) {
  PyRef problems = PyRef::steal(PyList_New(0));
  if (!problems) return PyRef();
  for (const FsckProblem& problem : report.problems) {
    PyRef cid = text_to_py(problem.cid.to_text());
    PyRef message = text_to_py(problem.message);
    if (!cid || !message) return PyRef();
    PyRef pair = PyRef::steal(PyTuple_New(2));
    if (!pair) return PyRef();
    // PyTuple_SetItem takes over the references.
    if (PyTuple_SetItem(pair.get(), 0, cid.release()) < 0 ||
        PyTuple_SetItem(pair.get(), 1, message.release()) < 0 ||
        PyList_Append(problems.get(), pair.get()) < 0) {
      return PyRef();
    }
  }
  PyRef kinds = PyRef::steal(PyDict_New());
  if (!kinds) return PyRef();
  for (const auto& [kind, count] : report.kinds) {
    PyRef key = text_to_py(kind);
    PyRef value = count_to_py(count);
    if (!key || !value || PyDict_SetItem(kinds.get(), key.get(), value.get()) < 0) {
      return PyRef();
    }
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || !set_item(out.get(), "problems", std::move(problems)) ||
      !set_item(out.get(), "heads", count_to_py(report.heads)) ||
      !set_item(out.get(), "blocks_checked", count_to_py(report.blocks_checked)) ||
      !set_item(out.get(), "blocks_missing", count_to_py(report.blocks_missing)) ||
      !set_item(out.get(), "blocks_unverified", count_to_py(report.blocks_unverified)) ||
      !set_item(out.get(), "kinds", std::move(kinds))) {
    return PyRef();
  }
  return out;
}

namespace {

PyObject* fsck_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"path"};
    static constexpr Signature kSig{"_fsck", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto path = str_arg(bound[0], "path");
    if (!path) return nullptr;

    FsckRun run;
    {
      GilRelease unlocked;
      run = run_fsck(*path);
    }
    if (run.refusal) {
      set_error(vesk_error_type(), "not a repository file: " + *run.refusal);
      return nullptr;
    }
    if (run.error) {
      raise_error_as(PyErrorClass::kVeskError, *run.error);
      return nullptr;
    }
    return fsck_report_to_py(*run.report).release();
  });
}

PyMethodDef kFsckFunctions[] = {
    {"_fsck", as_py_cfunction(fsck_function), METH_VARARGS | METH_KEYWORDS,
     "_fsck(path)\n--\n\n"
     "Checks the repository file at `path` without changing it and returns\n"
     "{\"problems\": [(cid, message), ...], \"heads\", \"blocks_checked\",\n"
     "\"blocks_missing\", \"blocks_unverified\", \"kinds\"}. Used by\n"
     "`python -m pyvesk fsck`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_fsck_function(PyObject* module) { return PyModule_AddFunctions(module, kFsckFunctions); }

}  // namespace vesk::py
