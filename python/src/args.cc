#include "args.h"

#include <array>
#include <limits>
#include <string_view>

#include "convert.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

void raise_type_error(const Signature& sig, std::string_view what) {
  std::string message = sig.function;
  message += "() ";
  message += what;
  set_error(PyExc_TypeError, message);
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The value of an int-like argument as an unsigned 64-bit number; TypeError when it is
// not int-like, OverflowError (naming it) when negative or too large.
PyResult<unsigned long long> unsigned_arg(PyObject* obj, const char* name) {
  if (!PyLong_Check(obj)) {
    // Objects with __index__ count as ints; anything else is a type error.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      raise_argument_type_error(name, "int", obj);
      return py_error();
    }
    return unsigned_arg(index.get(), name);
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    reraise_for_argument(name, "");
    return py_error();
  }
  return v;
}

PyResult<unsigned long long> bounded_arg(PyObject* obj, const char* name,
                                         unsigned long long max, const char* range) {
  auto v = unsigned_arg(obj, name);
  if (!v) return py_error();
  if (*v > max) {
    set_error(PyExc_OverflowError, std::string("argument '") + name + "': " +
                                       std::to_string(*v) + " does not fit in " + range);
    return py_error();
  }
  return *v;
}

}  // namespace

PyResult<void> bind_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                         std::span<PyObject*> out) {
  const size_t count = sig.params.size();
  std::array<bool, kMaxParams> given{};  // given at all, None included
  if (count > kMaxParams || out.size() != count) {
    set_error(PyExc_SystemError, "bad argument signature");
    return py_error();
  }
  for (auto& slot : out) slot = nullptr;

  const Py_ssize_t n_args = args ? PyTuple_Size(args) : 0;
  if (n_args < 0) return py_error();
  if (size_t(n_args) > sig.positional) {
    raise_type_error(sig, "takes at most " + std::to_string(sig.positional) +
                              " positional argument" + (sig.positional == 1 ? "" : "s") +
                              " (" + std::to_string(n_args) + " given)");
    return py_error();
  }
  for (Py_ssize_t i = 0; i < n_args; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) return py_error();
    given[i] = true;
    out[size_t(i)] = item == Py_None ? nullptr : item;
  }

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_type_error(sig, "keywords must be strings");
        return py_error();
      }
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
      if (utf8 == nullptr) {
        // No UTF-8 form (a lone surrogate), so it names no parameter.
        PyErr_Clear();
        raise_type_error(sig, "got an unexpected keyword argument " + repr_of(key));
        return py_error();
      }
      std::string_view name(utf8, size_t(len));
      size_t index = 0;
      while (index < count && name != sig.params[index]) ++index;
      if (index == count) {
        raise_type_error(sig, "got an unexpected keyword argument " + quoted(name));
        return py_error();
      }
      if (given[index]) {
        raise_type_error(sig, "got multiple values for argument " + quoted(name));
        return py_error();
      }
      given[index] = true;
      out[index] = value == Py_None ? nullptr : value;
    }
  }

  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      raise_type_error(sig, "missing required argument " + quoted(sig.params[i]) + " (pos " +
                                std::to_string(i + 1) + ")");
      return py_error();
    }
  }
  return {};
}

PyResult<std::string> str_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    raise_argument_type_error(name, "str", obj);
    return py_error();
  }
  return text_from_py(obj);
}

PyResult<std::optional<std::string>> opt_str_arg(PyObject* obj, const char* name) {
  if (obj == nullptr) return std::optional<std::string>();
  auto text = str_arg(obj, name);
  if (!text) return py_error();
  return std::optional<std::string>(std::move(*text));
}

PyResult<bool> bool_arg(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    raise_argument_type_error(name, "bool", obj);
    return py_error();
  }
  return obj == Py_True;
}

PyResult<PyObject*> dict_arg(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) {
    raise_argument_type_error(name, "dict", obj);
    return py_error();
  }
  return obj;
}

PyResult<uint32_t> u32_arg(PyObject* obj, const char* name) {
  auto v = bounded_arg(obj, name, std::numeric_limits<uint32_t>::max(),
                       "an unsigned 32-bit integer");
  if (!v) return py_error();
  return uint32_t(*v);
}

PyResult<size_t> usize_arg(PyObject* obj, const char* name) {
  auto v = bounded_arg(obj, name, std::numeric_limits<size_t>::max(), "an unsigned size");
  if (!v) return py_error();
  return size_t(*v);
}

PyResult<float> f32_arg(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    reraise_for_argument(name, "");
    return py_error();
  }
  return static_cast<float>(v);
}

}  // namespace vesk::py
