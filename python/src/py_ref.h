// PyRef: the owner of one strong reference to a Python object.
//
// Raw `PyObject*` values in this module are borrowed by convention; whoever must keep
// a reference holds it in a PyRef, which drops it when destroyed. Reference counts
// change only through Py_IncRef / Py_DecRef (stable ABI functions, no inline refcount
// arithmetic). A PyRef may be empty (holding nullptr), which is how functions that
// return one report "a Python exception is set".
//
// Thread rules: create, move, reset and destroy a PyRef only while holding the
// interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace vesk::py {

class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyRef() { Py_DecRef(obj_); }

  // Takes over a new reference (the result of a call that returns one); null allowed.
  [[nodiscard]] static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object and owns that; null allowed.
  [[nodiscard]] static PyRef borrow(PyObject* obj) {
    Py_IncRef(obj);
    return PyRef(obj);
  }

  // The object, still owned by this PyRef (borrowed by the caller).
  PyObject* get() const { return obj_; }
  // Hands the reference to the caller, leaving this PyRef empty.
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  // Drops the current reference and takes over `obj` (a new reference, or null).
  void reset(PyObject* obj = nullptr) { Py_DecRef(std::exchange(obj_, obj)); }

  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace vesk::py
