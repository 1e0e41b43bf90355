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
  // The classes, created by the exec slot in this order.
  PyObject* repo_type = nullptr;
  PyObject* transaction_type = nullptr;
  PyObject* retrieved_item_type = nullptr;
  PyObject* retrieval_result_type = nullptr;
  // The iterator class of RetrievalResult: created on the first iter() of a result,
  // never a module attribute.
  PyObject* retrieval_iter_type = nullptr;

  // "pyvesk.VeskError"; the same object for every module instance in the process.
  PyObject* vesk_error = nullptr;
};

// REQUIRES: `module` is a `_vesk` module object.
inline ModuleState* module_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that created the class of `self` (a Repo, Transaction or
// retrieval object), or nullptr with an exception set when that module is gone.
ModuleState* state_of(PyObject* self);

// One of the state's classes as a type, or nullptr with an exception set when the
// module has already been cleared.
PyTypeObject* state_type(PyObject* type);

}  // namespace vesk::py
