#include "convert.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace vesk::py {
namespace {

constexpr const char kUnsupportedProp[] =
    "unsupported prop value type (use str, int, float, bool, or None)";

// Step 3 of the property value order: an int (or __index__) fitting in signed 64 bits.
// Leaves no exception set whatever the outcome.
std::optional<int64_t> as_int64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return int64_t(v);
}

// Step 4: the interpreter's float conversion. Leaves no exception set.
std::optional<double> as_double(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

}  // namespace

PyResult<Value> prop_value_from_py(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  if (Py_TYPE(obj) == &PyBool_Type) return Value::boolean(obj == Py_True);
  if (auto i = as_int64(obj)) return Value::integer(Int128(*i));
  if (auto d = as_double(obj)) return Value::floating(*d);
  if (PyUnicode_Check(obj)) {
    auto text = text_from_py(obj);
    if (!text) return py_error();
    return Value::text(std::move(*text));
  }
  set_error(PyExc_ValueError, kUnsupportedProp);
  return py_error();
}

PyResult<Value::Map> prop_map_from_py(PyObject* obj, const char* arg) {
  if (!PyDict_Check(obj)) {
    raise_argument_type_error(arg, "dict", obj);
    return py_error();
  }
  const Py_ssize_t size = PyDict_Size(obj);
  Value::Map map;
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(obj, &pos, &raw_key, &raw_value)) {
    // Hold both: converting the value may run Python code that edits the dict.
    PyRef key = PyRef::borrow(raw_key);
    PyRef value = PyRef::borrow(raw_value);
    if (!PyUnicode_Check(key.get())) {
      set_error(PyExc_TypeError, std::string("argument '") + arg + "': key " +
                                     repr_of(key.get()) + " must be str, not " +
                                     type_name_of(key.get()));
      return py_error();
    }
    auto key_text = text_from_py(key.get());
    if (!key_text) return py_error();
    auto converted = prop_value_from_py(value.get());
    if (!converted) return py_error();
    if (PyDict_Size(obj) != size) {
      set_error(PyExc_RuntimeError, "dictionary changed size during iteration");
      return py_error();
    }
    map.insert_or_assign(std::move(*key_text), std::move(*converted));
  }
  return map;
}

PyResult<std::string> content_from_py(PyObject* obj, const char* arg) {
  if (!PyBytes_Check(obj)) {
    raise_argument_type_error(arg, "bytes", obj);
    return py_error();
  }
  const char* data = PyBytes_AsString(obj);
  Py_ssize_t size = PyBytes_Size(obj);
  if (data == nullptr || size < 0) return py_error();
  return std::string(data, size_t(size));
}

PyResult<std::vector<float>> f32_vector_from_py(PyObject* obj, const char* arg) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise_argument_type_error(arg, "a sequence of floats", obj);
    return py_error();
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) {
    reraise_for_argument(arg, "");
    return py_error();
  }
  std::vector<float> out;
  for (size_t index = 0;; ++index) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) {
        reraise_for_argument(arg, "element " + std::to_string(index) + ": ");
        return py_error();
      }
      break;
    }
    double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) {
      reraise_for_argument(arg, "element " + std::to_string(index) + ": ");
      return py_error();
    }
    out.push_back(static_cast<float>(v));
  }
  return out;
}

PyResult<std::string> text_from_py(PyObject* obj) {
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(obj));
  if (!utf8) return py_error();
  const char* data = PyBytes_AsString(utf8.get());
  Py_ssize_t size = PyBytes_Size(utf8.get());
  if (data == nullptr || size < 0) return py_error();
  return std::string(data, size_t(size));
}

PyRef text_to_py(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

bool has_py_form(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kFloat:
    case Value::Kind::kText:
      return true;
    case Value::Kind::kInt:
      return value.as_int() >= std::numeric_limits<int64_t>::min() &&
             value.as_int() <= std::numeric_limits<int64_t>::max();
    case Value::Kind::kBytes:
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kLink:
      return false;
  }
  return false;
}

PyRef value_to_py(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return PyRef::borrow(Py_None);
    case Value::Kind::kBool:
      return PyRef::steal(PyBool_FromLong(value.as_bool() ? 1 : 0));
    case Value::Kind::kInt:
      return PyRef::steal(PyLong_FromLongLong(static_cast<long long>(value.as_int())));
    case Value::Kind::kFloat:
      return PyRef::steal(PyFloat_FromDouble(value.as_float()));
    case Value::Kind::kText:
      return text_to_py(value.as_text());
    default:
      break;
  }
  set_error(PyExc_SystemError, "value has no Python form");
  return PyRef();
}

PyRef prop_map_to_py(const Value::Map& props) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : props) {
    if (!has_py_form(value)) continue;
    PyRef py_key = text_to_py(key);
    if (!py_key) return PyRef();
    PyRef py_value = value_to_py(value);
    if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) < 0) {
      return PyRef();
    }
  }
  return dict;
}

}  // namespace vesk::py
