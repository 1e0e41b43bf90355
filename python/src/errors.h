// Python exceptions at the module boundary.
//
// Inside the core, errors are `vesk::Error` values. Inside this module, a function that
// can fail on the Python side returns `PyResult<T>`: the value, or `PyErrorSet`, which
// means "a Python exception is now set in this thread" and carries nothing else. Every
// function the interpreter calls runs its body through `guarded`, so no C++ exception
// ever reaches the interpreter.
//
// Thread rules: every function here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "vesk/codec/error.h"

namespace vesk::py {

// Marker for "the Python exception is already set".
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

// For `return py_error();` in a PyResult-returning function after setting an exception.
inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

// The exception class "pyvesk.VeskError" (a RuntimeError subclass). These two are
// defined by the extension module the code is linked into (vesk_error_type.cc for
// `_vesk`, which creates the class at most once per process and keeps it for good).
// Returns a borrowed reference, or nullptr with "Failed to initialize new exception
// type." set (the underlying failure as its cause). Called by module initialisation,
// which runs it before anything can raise.
[[nodiscard]] PyObject* ensure_vesk_error_type();
// The class made by ensure_vesk_error_type (borrowed), or nullptr before that.
PyObject* vesk_error_type();

// Sets a Python exception of class `cls` with `message` (UTF-8; invalid bytes are
// replaced, never an error of their own).
void set_error(PyObject* cls, std::string_view message);

// The class VeskError when it exists, else RuntimeError (borrowed).
PyObject* vesk_error_or_runtime();

// The Python class a core error becomes (borrowed): ValueError for what the caller's
// input got wrong (identifier, codec and object errors, a query vector of the wrong
// dimension, a retrieval without selectors); VeskError for everything else (store,
// signature and the other repository errors).
PyObject* exception_class_for(const Error& error);

// Raises a core error: class as exception_class_for says, `error.text()` as message.
// `raise_error_as` forces the class (callers with a rule of their own, such as opening
// a repository file).
void raise_error(const Error& error);
void raise_error_as(PyObject* cls, const Error& error);

// TypeError "argument '<arg>': expected <expected>, got <type of obj>".
void raise_argument_type_error(const char* arg, std::string_view expected, PyObject* obj);

// REQUIRES: a Python exception is set. If it is an OverflowError, TypeError or
// ValueError (or a subclass), replaces it with one of that base class whose message is
// "argument '<arg>': " + context + the original message, the original becoming its
// cause. Any other exception is left as it is.
void reraise_for_argument(const char* arg, std::string_view context);

// REQUIRES: a Python exception is set. Raises `cls` with `message` instead, with the
// original as its cause (like `raise cls(message) from original`).
void raise_from_current(PyObject* cls, std::string_view message);

// The name of an object's type ("int", "bytearray"); "?" if it cannot be read.
// Clears any error raised while reading it.
std::string type_name_of(PyObject* obj);
// repr(obj) as UTF-8; "?" if it cannot be computed. Clears any error it raised.
std::string repr_of(PyObject* obj);

// Must be called inside a catch block: turns the exception being handled into a Python
// exception. std::bad_alloc becomes MemoryError; any other C++ exception becomes
// VeskError (RuntimeError before that class exists) with "internal error: " + what().
void translate_current_exception() noexcept;

// Runs `body` for a function the interpreter calls, turning any escaping C++ exception
// into a Python one. `body` returns a pointer (nullptr on failure) or an int (-1 on
// failure), the two failure conventions of the C API; a failure value must come with a
// Python exception set.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  static_assert(std::is_pointer_v<R> || std::is_same_v<R, int>,
                "guarded bodies return a pointer or an int status");
  try {
    return body();
  } catch (...) {
    translate_current_exception();
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return -1;
  }
}

}  // namespace vesk::py
