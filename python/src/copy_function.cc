/*
 * Implements `_copy`. The wrapper binds and checks its arguments while holding the interpreter
 * lock. It then releases the lock and calls run_copy, which opens the source as an existing
 * repository and the destination as a target, compares their heads and calls copy_repository.
 * Everything run_copy learns comes back in a CopyOutcome, and the wrapper turns it into a Python
 * result or exception only after the lock is taken back. The progress callback is the only Python
 * that runs during the copy, and it takes the lock again for each batch.
 */
#include "copy_function.h"

#include <algorithm>
#include <optional>
#include <string>

#include "args.h"
#include "errors.h"
#include "gil.h"
#include "method_decl.h"
#include "py_ref.h"
#include "vesk/repo/copy.h"
#include "store_targets.h"

namespace vesk::py {
namespace {

constexpr const char kOtherRepository[] = "destination already holds another repository";

// Carries everything learned without the lock, so no Python error is set while the lock is
// released; `copied` starts as a zero-count success and is replaced by the first store failure.
struct CopyOutcome {
  Result<CopyProgress> copied = CopyProgress{};
  std::optional<std::string> refusal;   // the source path cannot hold a repository file
  bool other_repository = false;        // the destination has heads the source lacks
  bool callback_raised = false;         // `progress` raised; its exception is set
};

// Runs without the interpreter lock; `progress` (borrowed, may be null) is called with it.
CopyOutcome run_copy(const std::string& source, const std::string& dest, PyObject* progress) {
  CopyOutcome out;
  // A failure or a refusal on the source ends the run before the destination is opened, so a bad
  // source creates nothing at `dest`.
  auto from = open_existing_stores(source, out.refusal);
  if (!from || out.refusal) {
    if (!from) out.copied = fail(std::move(from).error());
    return out;
  }
  auto to = open_target_stores(dest);
  if (!to) {
    out.copied = fail(std::move(to).error());
    return out;
  }
  auto source_heads = from->op_heads->heads();
  auto dest_heads = to->op_heads->heads();
  if (!source_heads || !dest_heads) {
    // Only one error is reported; the source's wins when both head reads fail.
    out.copied = fail(!source_heads ? source_heads.error() : dest_heads.error());
    return out;
  }
  // Every destination head must also be a source head, and binary_search relies on the source
  // heads being sorted; e.g. dest {A} with source {A, B} goes on (a copy run again), while dest
  // {C} stops before any block is written.
  for (const Cid& head : *dest_heads) {
    if (!std::binary_search(source_heads->begin(), source_heads->end(), head)) {
      out.other_repository = true;
      return out;
    }
  }
  // Returning false asks copy_repository to stop; the lock is held only for the call, and the
  // callback's exception stays set in this thread for copy_function to return.
  auto on_batch = [&](const CopyProgress& p) {
    if (progress == nullptr) return true;
    GilAcquire locked;
    // "KK" passes the block and byte counts as Python ints; the callback's return value is
    // ignored.
    PyRef result = PyRef::steal(PyObject_CallFunction(progress, "KK",
                                                      (unsigned long long)p.blocks,
                                                      (unsigned long long)p.bytes));
    if (!result) {
      out.callback_raised = true;
      return false;
    }
    return true;
  };
  out.copied = copy_repository(*from->blockstore, *from->op_heads, *to->blockstore,
                               *to->op_heads, on_batch);
  return out;
}

constexpr MethodDecl<3> kCopy{
    "_copy",
    {required("source"), required("dest"), defaulted("progress")},
    "Copies the repository at `source` to `dest` (repository file paths or\n"
    "PostgreSQL URIs): every block reachable from its heads, then the heads.\n"
    "Returns {\"blocks\", \"bytes\", \"heads\"}. `progress(blocks, bytes)` is\n"
    "called after every batch. Used by `python -m pyvesk copy`.",
    Receiver::kNone,
};

PyObject* copy_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<kCopy>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_source, py_dest, py_progress] = *bound;
    auto source = str_arg(py_source, "source");
    if (!source) return nullptr;
    auto dest = str_arg(py_dest, "dest");
    if (!dest) return nullptr;
    // A None or omitted `progress` leaves `progress` null, which on_batch treats as no callback.
    PyObject* progress = py_progress == Py_None ? nullptr : py_progress;
    if (progress != nullptr && !PyCallable_Check(progress)) {
      raise_argument_type_error("progress", "callable or None", progress);
      return nullptr;
    }

    // Declared outside the block so it outlives the GilRelease; only plain C++ strings and the
    // checked callable cross into run_copy.
    CopyOutcome out;
    {
      GilRelease unlocked;
      out = run_copy(*source, *dest, progress);
    }
    // Checked first because its exception is already set; raising any later case would replace it.
    if (out.callback_raised) return nullptr;
    if (out.refusal) {
      set_error(vesk_error_type(), "not a repository file: " + *out.refusal);
      return nullptr;
    }
    if (out.other_repository) {
      set_error(vesk_error_type(), kOtherRepository);
      return nullptr;
    }
    if (!out.copied) {
      raise_error_as(vesk_error_or_runtime(), out.copied.error());
      return nullptr;
    }
    // On a build failure Py_BuildValue returns null with the exception set, which guarded passes
    // on.
    return Py_BuildValue("{s:K,s:K,s:K}", "blocks", (unsigned long long)out.copied->blocks,
                         "bytes", (unsigned long long)out.copied->bytes, "heads",
                         (unsigned long long)out.copied->heads);
  });
}

PyMethodDef kCopyFunctions[] = {
    method_def<kCopy>(copy_function),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_copy_function(PyObject* module) { return PyModule_AddFunctions(module, kCopyFunctions); }

}  // namespace vesk::py
