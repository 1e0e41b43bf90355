// The class pyvesk.VeskError of the `_vesk` module (errors.h).
#include "errors.h"

namespace vesk::py {
namespace {

// Process-wide; one strong reference is kept for the life of the process, so the class
// stays the same object however often the module is initialised.
PyObject* g_vesk_error = nullptr;

constexpr const char kVeskErrorName[] = "pyvesk.VeskError";
constexpr const char kVeskErrorDoc[] =
    "Base class for all vesk-originated exceptions raised from Python.";

}  // namespace

PyObject* ensure_vesk_error_type() {
  if (g_vesk_error == nullptr) {
    g_vesk_error = PyErr_NewExceptionWithDoc(kVeskErrorName, kVeskErrorDoc,
                                             PyExc_RuntimeError, nullptr);
    if (g_vesk_error == nullptr) {
      raise_from_current(PyExc_RuntimeError, "Failed to initialize new exception type.");
      return nullptr;
    }
  }
  return g_vesk_error;
}

PyObject* vesk_error_type() { return g_vesk_error; }

}  // namespace vesk::py
