// `_vesk_testing`: the test suite's window into the binding (hooks.h). Built by CMake
// next to `_vesk` when the tests are built; the package never installs it.
//
// Stable ABI, multi-phase initialisation like `_vesk`. The exec slot imports
// `pyvesk._vesk` first: the Repo objects the functions take and the VeskError class
// they raise are that module's.

#include <Python.h>

#include "errors.h"
#include "hooks.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

constexpr const char kModuleDoc[] =
    "Test-only functions of the pyvesk binding; not part of the package.";

int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    if (ensure_vesk_error_type() == nullptr) return -1;
    if (add_convert_hooks(module) < 0) return -1;
    return add_repo_hooks(module);
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_vesk_testing",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = kSlots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace vesk::py

PyMODINIT_FUNC PyInit__vesk_testing() { return PyModuleDef_Init(&vesk::py::kModuleDef); }
