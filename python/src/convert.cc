#include "convert.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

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

// The element type of a buffer format string when it is one 32-bit or 64-bit float in
// this machine's byte order, else nothing.
std::optional<size_t> native_float_size(std::string_view format) {
  if (format.size() == 2) {
    const char order = format[0];
    const bool native = order == '@' || order == '=' ||
                        (order == '<' && std::endian::native == std::endian::little) ||
                        (order == '>' && std::endian::native == std::endian::big);
    if (!native) return std::nullopt;
    format.remove_prefix(1);
  }
  if (format == "f") return sizeof(float);
  if (format == "d") return sizeof(double);
  return std::nullopt;
}

// An attribute of `obj` as a C++ value; nothing (no exception set) when it is missing
// or of another type.
std::optional<long long> int_attr(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value) return PyErr_Clear(), std::nullopt;
  long long v = PyLong_AsLongLong(value.get());
  if (v == -1 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
  return v;
}

std::optional<bool> bool_attr(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value) return PyErr_Clear(), std::nullopt;
  int v = PyObject_IsTrue(value.get());
  if (v < 0) return PyErr_Clear(), std::nullopt;
  return v != 0;
}

std::optional<std::string> str_attr(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value || !PyUnicode_Check(value.get())) return PyErr_Clear(), std::nullopt;
  auto text = text_from_py(value.get());
  if (!text) return PyErr_Clear(), std::nullopt;
  return std::move(*text);
}

// The fast path of f32_vector_from_py: `obj` exports a one-dimensional, C-contiguous
// buffer of native 32-bit or 64-bit floats (a numpy float32 / float64 array, an
// array.array of 'f' or 'd'), read in one go. Gives nothing, with no exception set, for
// any other object, which then takes the element-by-element path; an error is
// returned only when such a buffer was found but could not be copied.
// The stable ABI offers no direct access to a buffer, so it is read through a
// memoryview: its layout attributes, then one copy of its bytes.
std::optional<PyResult<std::vector<float>>> f32_vector_from_buffer(PyObject* obj) {
  // Lists and tuples, the common case, have no buffer: skip the failed export.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyBytes_Check(obj)) return std::nullopt;
  PyRef view = PyRef::steal(PyMemoryView_FromObject(obj));
  if (!view) return PyErr_Clear(), std::nullopt;
  auto format = str_attr(view.get(), "format");
  auto ndim = int_attr(view.get(), "ndim");
  auto contiguous = bool_attr(view.get(), "c_contiguous");
  auto itemsize = int_attr(view.get(), "itemsize");
  auto nbytes = int_attr(view.get(), "nbytes");
  if (!format || !ndim || !contiguous || !itemsize || !nbytes) return std::nullopt;
  auto element = native_float_size(*format);
  if (!element || *ndim != 1 || !*contiguous || *itemsize != static_cast<long long>(*element) ||
      *nbytes < 0 || *nbytes % *itemsize != 0) {
    return std::nullopt;
  }
  PyRef bytes = PyRef::steal(PyObject_CallMethod(view.get(), "tobytes", nullptr));
  if (!bytes) return PyResult<std::vector<float>>(py_error());
  const char* data = PyBytes_AsString(bytes.get());
  const Py_ssize_t size = PyBytes_Size(bytes.get());
  if (data == nullptr || size != *nbytes) {
    if (!PyErr_Occurred()) set_error(PyExc_SystemError, "buffer changed size while read");
    return PyResult<std::vector<float>>(py_error());
  }
  const size_t count = size_t(size) / *element;
  std::vector<float> out(count);
  if (*element == sizeof(float)) {
    if (count > 0) std::memcpy(out.data(), data, count * sizeof(float));
  } else {
    for (size_t i = 0; i < count; ++i) {
      double v;
      std::memcpy(&v, data + i * sizeof(double), sizeof v);
      out[i] = static_cast<float>(v);  // rounded as the element path rounds
    }
  }
  return PyResult<std::vector<float>>(std::move(out));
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
  if (auto whole = f32_vector_from_buffer(obj)) return std::move(*whole);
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

PyRef counts_to_py(std::span<const std::pair<const char*, uint64_t>> counts) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return out;
  for (const auto& [key, value] : counts) {
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!number || PyDict_SetItemString(out.get(), key, number.get()) != 0) return PyRef();
  }
  return out;
}

PyRef float_list_to_py(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(Py_ssize_t(values.size())));
  if (!list) return list;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(double(values[i]));
    if (item == nullptr) return PyRef();
    // Steals `item`; the list is new and of this size, so the call cannot fail.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list;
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

PyRef node_row_to_py(const Node& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyRef values[4] = {
      text_to_py(node.id.to_text()),
      text_to_py(node.ntype),
      node.summary ? text_to_py(*node.summary) : PyRef::borrow(Py_None),
      prop_map_to_py(node.props),
  };
  static constexpr const char* kKeys[] = {"node_id", "ntype", "summary", "props"};
  for (size_t i = 0; i < 4; ++i) {
    if (!values[i] || PyDict_SetItemString(dict.get(), kKeys[i], values[i].get()) < 0) {
      return PyRef();
    }
  }
  return dict;
}

}  // namespace vesk::py
