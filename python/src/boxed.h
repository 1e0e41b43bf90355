// Boxed<Payload>: the instance layout of the module's classes, a Python object header
// followed by one C++ value. The payload is constructed when the object is made and
// destroyed by its dealloc slot, so C++ members (strings, shared pointers) need no
// hand-written bookkeeping.
//
// The classes hold no references to Python objects, so none of them takes part in
// garbage collection; instances keep a strong reference to their (heap) type, which
// dealloc drops.
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "py_ref.h"

namespace vesk::py {

template <class Payload>
struct Boxed {
  PyObject ob_base;
  Payload payload;
};

// The payload of `self`. REQUIRES: self is an instance of a class whose basic size is
// sizeof(Boxed<Payload>) and whose objects are made by new_boxed<Payload>.
template <class Payload>
Payload& payload_of(PyObject* self) {
  return reinterpret_cast<Boxed<Payload>*>(self)->payload;
}

// A new instance of `type` holding `payload`; empty with an exception set on failure.
template <class Payload>
PyRef new_boxed(PyTypeObject* type, Payload payload) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef obj = PyRef::steal(alloc ? alloc(type, 0) : nullptr);
  if (!obj) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return obj;
  }
  auto* box = reinterpret_cast<Boxed<Payload>*>(obj.get());
  // Moving the payload in cannot throw (strings, vectors and shared pointers move
  // without allocating), so the object is never left half-built.
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  new (&box->payload) Payload(std::move(payload));
  return obj;
}

// The dealloc slot of a Boxed<Payload> class.
template <class Payload>
void dealloc_boxed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Boxed<Payload>*>(self)->payload.~Payload();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DecRef(reinterpret_cast<PyObject*>(type));
}

}  // namespace vesk::py
