// The per-module state of `_vesk`: strong references to the classes and the exception
// class the module hands out. It is created zeroed with the module object, filled by the
// exec slot, visited by the module's m_traverse and emptied by m_clear / m_free.
//
// Methods of the classes reach it through their type (the classes are created with
// PyType_FromModuleAndSpec, so PyType_GetModuleState(Py_TYPE(self)) gives it).
//
// Thread rules: read and change it only while holding the interpreter lock.
#pragma once

#include <Python.h>

namespace vesk::py {

struct ModuleState {
  // ---- Classes (each added with its class, in this order): Repo, Transaction,
  // ---- RetrievedItem, RetrievalResult, and the iterator class RetrievalIter.

  // "pyvesk.VeskError"; the same object for every module instance in the process.
  PyObject* vesk_error = nullptr;
};

// REQUIRES: `module` is a `_vesk` module object.
inline ModuleState* module_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace vesk::py
