// The VeskError of `_vesk_testing` (errors.h): not a class of its own but the one
// `pyvesk._vesk` created, so tests catch what the package raises.
#include "errors.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

PyObject* g_vesk_error = nullptr;  // a strong reference, kept for the process

}  // namespace

PyObject* ensure_vesk_error_type() {
  if (g_vesk_error == nullptr) {
    PyRef vesk = PyRef::steal(PyImport_ImportModule("pyvesk._vesk"));
    if (!vesk) return nullptr;
    g_vesk_error = PyObject_GetAttrString(vesk.get(), "VeskError");
  }
  return g_vesk_error;
}

PyObject* vesk_error_type() { return g_vesk_error; }

}  // namespace vesk::py
