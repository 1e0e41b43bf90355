/*
 * Reaches the per-module state through an object's class, and raises RuntimeError when a state
 * class slot has already been cleared.
 */
#include "module_state.h"

#include "errors.h"

namespace vesk::py {

ModuleState* state_of(PyObject* self) {
  return static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

PyTypeObject* state_type(PyObject* type) {
  if (type == nullptr) {
    set_error(PyExc_RuntimeError, "the pyvesk._vesk module has been torn down");
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace vesk::py
