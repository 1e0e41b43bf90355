// Conversion of values between Python objects and the core.
//
// Incoming: property values and maps (for `props` and the `where_eq` value), byte
// content, float vectors and text. Each returns the converted C++ value, or PyErrorSet
// with the Python exception set; nothing is half-converted. Arguments are borrowed and
// must be non-null. The results own their data (copies), so they may be used after the
// interpreter lock is released.
//
// Outgoing: text and the property values a query row shows (null, boolean, integer
// within the signed 64-bit range, float, text). An empty PyRef means a Python exception
// is set.
//
// Thread rules: every function here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "py_ref.h"
#include "vesk/codec/value.h"
#include "vesk/objects/node.h"

namespace vesk::py {

// Property value from any Python object, taking the first of these that applies:
// None -> null; exactly `bool` -> boolean; an int, or an object with __index__, whose
// value fits in signed 64 bits -> integer; anything float() accepts (including ints too
// large for 64 bits) -> float; a str or subclass -> text. Failures of the earlier
// attempts are discarded. Anything else raises ValueError
// "unsupported prop value type (use str, int, float, bool, or None)".
// NaN and infinities pass; encoding the node rejects them later.
[[nodiscard]] PyResult<Value> prop_value_from_py(PyObject* obj);

// Property map from the argument `arg` (a dict or subclass, else TypeError naming `arg`).
// Entries are read in the dict's own order; a key that is not a str raises TypeError
// naming the key; the first value that fails to convert raises its error. A dict that
// changes size while it is read (only possible from a value's own float conversion)
// raises RuntimeError "dictionary changed size during iteration".
[[nodiscard]] PyResult<Value::Map> prop_map_from_py(PyObject* obj, const char* arg);

// Byte content from the argument `arg`: bytes or a subclass, copied. Anything else
// (bytearray, memoryview, str included) raises TypeError naming `arg`.
[[nodiscard]] PyResult<std::string> content_from_py(PyObject* obj, const char* arg);

// Float vector from the argument `arg`: a sequence other than str (TypeError naming
// `arg` otherwise); each element goes through float() and is then rounded to a 32-bit
// float. An element failure re-raises its error, naming `arg` and the element index.
// A sequence that exports a one-dimensional, C-contiguous buffer of native 32-bit or
// 64-bit floats (numpy float32 / float64 arrays, array.array 'f' / 'd') is read in one
// go instead, with the same result; any other buffer (strided, several dimensions,
// other element types) takes the element-by-element path.
[[nodiscard]] PyResult<std::vector<float>> f32_vector_from_py(PyObject* obj, const char* arg);

// UTF-8 text of a str (or subclass); REQUIRES PyUnicode_Check(obj). A str that cannot
// be encoded (lone surrogates) raises UnicodeEncodeError.
[[nodiscard]] PyResult<std::string> text_from_py(PyObject* obj);

// A new str from UTF-8 text.
[[nodiscard]] PyRef text_to_py(std::string_view text);

// A new dict of the given counts (key -> int), as maintenance calls report them.
[[nodiscard]] PyRef counts_to_py(std::span<const std::pair<const char*, uint64_t>> counts);

// A new list of Python floats.
[[nodiscard]] PyRef float_list_to_py(std::span<const float> values);

// Whether a property value has a Python form for query rows: null, boolean, integer
// within the signed 64-bit range, float, text. Other kinds (bytes, list, map, link) and
// larger integers are left out of rows without error.
bool has_py_form(const Value& value);

// The Python form of a value. REQUIRES has_py_form(value).
[[nodiscard]] PyRef value_to_py(const Value& value);

// A new dict with one entry per property that has a Python form, in key order.
[[nodiscard]] PyRef prop_map_to_py(const Value::Map& props);

// A node as a query row: a new dict with the keys node_id, ntype, summary (None when
// absent) and props, in that order.
[[nodiscard]] PyRef node_row_to_py(const Node& node);

// A new list holding `convert(item)` (a PyRef) for each of `items`, in order; a null
// PyRef (an exception set) from `convert` makes the whole result null.
template <class Items, class Convert>
[[nodiscard]] PyRef list_to_py(const Items& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const auto& item : items) {
    PyRef value = convert(item);
    if (!value || PyList_Append(list.get(), value.get()) < 0) return PyRef();
  }
  return list;
}

}  // namespace vesk::py
