// The `_vesk` extension module: its definition, its state and its initialisation.
//
// Built against the stable ABI (Py_LIMITED_API 3.10) with multi-phase initialisation:
// PyInit__vesk, the only exported symbol, returns the module definition, and the
// interpreter then creates the module object and runs the exec slot on it. Importing the
// module twice in one process (after removing it from sys.modules) gives a second module
// object with its own state; VeskError stays the same class.

#include <Python.h>

#include <cstdio>
#include <utility>

#include "bench_switch.h"
#include "convert.h"
#include "copy_function.h"
#include "errors.h"
#include "fsck_function.h"
#include "module_state.h"
#include "py_ref.h"
#include "repo_type.h"
#include "retrieval_types.h"
#include "transaction_type.h"
#include "vesk/retrieve/settings.h"

#ifndef VESK_VERSION
#error "VESK_VERSION must be defined by the build"
#endif

namespace vesk::py {
namespace {

constexpr const char kBenchNotice[] =
    "pyvesk: VESK_BENCH set; caller-supplied `ntype` / `label` kwargs will be honoured on "
    "add_node, retrieve, and query.\n";

constexpr const char kModuleDoc[] =
    "Versioned, content-addressed graph memory for language-model agents.\n\n"
    "The extension module behind the `pyvesk` package.";

// Adds `value` (borrowed) as attribute `name`. Returns 0, or -1 with an exception set.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  return PyObject_SetAttrString(module, name, value);
}

// Creates a class with `make`, keeps it in `slot` of the state and adds it to the
// module as `name`. Returns 0, or -1 with an exception set.
int add_class(PyObject* module, PyObject*& slot, const char* name,
              PyObject* (*make)(PyObject*)) {
  PyObject* type = make(module);
  if (type == nullptr) return -1;
  Py_DecRef(std::exchange(slot, type));
  return add_attribute(module, name, type);
}

int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    // Settings fixed for the life of the process are read now, with the interpreter lock
    // held, not by a retrieval running without it (vesk/util/env.h).
    read_process_settings();
    if (bench_enabled()) {
      std::fputs(kBenchNotice, stderr);
      std::fflush(stderr);
    }
    ModuleState* state = module_state(module);

    if (add_class(module, state->repo_type, "Repo", make_repo_type) < 0 ||
        add_class(module, state->transaction_type, "Transaction", make_transaction_type) < 0 ||
        add_class(module, state->retrieved_item_type, "RetrievedItem",
                  make_retrieved_item_type) < 0 ||
        add_class(module, state->retrieval_result_type, "RetrievalResult",
                  make_retrieval_result_type) < 0) {
      return -1;
    }

    PyObject* vesk_error = ensure_vesk_error_type();
    if (vesk_error == nullptr) return -1;
    Py_IncRef(vesk_error);
    Py_DecRef(std::exchange(state->vesk_error, vesk_error));
    if (add_attribute(module, "VeskError", vesk_error) < 0) return -1;

    PyRef version = text_to_py(VESK_VERSION);
    if (!version || add_attribute(module, "__version__", version.get()) < 0) return -1;

    if (add_fsck_function(module) < 0) return -1;
    return add_copy_function(module);
  });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  Py_VISIT(state->repo_type);
  Py_VISIT(state->transaction_type);
  Py_VISIT(state->retrieved_item_type);
  Py_VISIT(state->retrieval_result_type);
  Py_VISIT(state->retrieval_iter_type);
  Py_VISIT(state->vesk_error);
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  for (PyObject** slot : {&state->repo_type, &state->transaction_type,
                          &state->retrieved_item_type, &state->retrieval_result_type,
                          &state->retrieval_iter_type, &state->vesk_error}) {
    Py_DecRef(std::exchange(*slot, nullptr));
  }
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "pyvesk._vesk",
    .m_doc = kModuleDoc,
    .m_size = sizeof(ModuleState),
    .m_methods = nullptr,
    .m_slots = kSlots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = free_module,
};

}  // namespace
}  // namespace vesk::py

PyMODINIT_FUNC PyInit__vesk(void) { return PyModuleDef_Init(&vesk::py::kModuleDef); }
