/*
 * Implements `_fsck_dense`. The wrapper checks `path` and `drop` under the interpreter lock, then
 * releases the lock for both the repository-file check and run. run opens the file's stores,
 * checks the block store's derived store and, when asked, clears it. Once the lock is back, a
 * refusal or core error becomes VeskError; otherwise the report's problems become a list of str
 * and its counts a dict. A block store without a derived store yields an all-zero report and
 * nothing dropped.
 */
#include "dense_fsck_function.h"

#include <optional>
#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "file_stores.h"
#include "gil.h"
#include "method_decl.h"
#include "py_ref.h"
#include "vesk/retrieve/vector_fsck.h"
#include "vesk/store/derived_store.h"

namespace vesk::py {
namespace {

struct DenseFsck {
  DenseCopyReport report;
  uint64_t dropped = 0;
};

// The check (and drop) on the existing repository file at `path`; runs without the
// interpreter lock.
Result<DenseFsck> run(const std::string& path, bool drop) {
  VESK_TRY(stores, open_file_stores(path));
  DenseFsck out;
  std::shared_ptr<DerivedStore> derived = stores.blockstore->derived_store();
  // Having no derived store is not an error: the default report and zero dropped are returned.
  if (!derived) return out;
  VESK_TRY(report, check_dense_copies(*derived));
  out.report = std::move(report);
  if (drop) {
    // Clearing runs after the check, so `dropped` is the record count the check saw; e.g. a report
    // of 12 records with drop=True gives dropped 12.
    VESK_CHECK(derived->clear());
    out.dropped = out.report.records;
  }
  return out;
}

// False means a Python exception is set (allocation or insertion failure); the stolen reference is
// freed on every path.
bool set_count(PyObject* dict, const char* key, uint64_t n) {
  PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(n));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

constexpr MethodDecl<2> kFsckDense{
    "_fsck_dense",
    {required("path"), defaulted("drop", "False")},
    "Checks the persisted dense indexes kept beside the repository file at `path`\n"
    "(derived data) and, with drop=True, removes them all. Returns {\"records\",\n"
    "\"bytes\", \"indexes\", \"unused\", \"unused_bytes\", \"problems\": [str, ...],\n"
    "\"dropped\"}: \"bytes\" is what all records' values hold, \"unused\" counts the\n"
    "records no index lists and \"unused_bytes\" what removing them reclaims (the\n"
    "next write of an index removes them). Used by\n"
    "`python -m pyvesk fsck --dense` and `--drop-dense`.",
    Receiver::kNone,
};

PyObject* fsck_dense_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<kFsckDense>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_path, py_drop] = *bound;
    auto path = str_arg(py_path, "path");
    if (!path) return nullptr;
    // An omitted `drop` is null and means False; only the two bool objects pass, so 1 or "yes"
    // raise TypeError.
    if (py_drop != nullptr && !PyBool_Check(py_drop)) {
      set_error(PyExc_TypeError, "argument 'drop': expected bool");
      return nullptr;
    }
    const bool drop = py_drop == Py_True;
    std::optional<std::string> refusal;
    // Stays a default success when the path is refused, so the refusal must be checked before
    // `result`.
    Result<DenseFsck> result = DenseFsck{};
    {
      GilRelease unlocked;
      refusal = existing_repository_refusal(*path);
      // The filesystem check also runs without the lock; run is skipped once a refusal is known.
      if (!refusal) result = run(*path, drop);
    }
    if (refusal) {
      set_error(vesk_error_type(), "not a repository file: " + *refusal);
      return nullptr;
    }
    if (!result) {
      raise_error_as(vesk_error_or_runtime(), result.error());
      return nullptr;
    }
    PyRef problems = PyRef::steal(PyList_New(0));
    if (!problems) return nullptr;
    for (const auto& line : result->report.problems) {
      PyRef text = text_to_py(line);
      if (!text || PyList_Append(problems.get(), text.get()) < 0) return nullptr;
    }
    PyRef out = PyRef::steal(PyDict_New());
    // Keys are inserted in this order, "indexes" taking the report's manifest count; any failure
    // returns null with the exception set and both PyRefs free their objects.
    if (!out || !set_count(out.get(), "records", result->report.records) ||
        !set_count(out.get(), "bytes", result->report.bytes) ||
        !set_count(out.get(), "indexes", result->report.manifests) ||
        !set_count(out.get(), "unused", result->report.unused) ||
        !set_count(out.get(), "unused_bytes", result->report.unused_bytes) ||
        PyDict_SetItemString(out.get(), "problems", problems.get()) < 0 ||
        !set_count(out.get(), "dropped", result->dropped)) {
      return nullptr;
    }
    return out.release();
  });
}

PyMethodDef kDenseFsckFunctions[] = {
    method_def<kFsckDense>(fsck_dense_function),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_dense_fsck_function(PyObject* module) {
  return PyModule_AddFunctions(module, kDenseFsckFunctions);
}

}  // namespace vesk::py
