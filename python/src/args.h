// Argument binding for the module's functions and methods.
//
// Every function takes its arguments as (args tuple, kwargs dict) -- the
// METH_VARARGS | METH_KEYWORDS convention -- and binds them against a Signature: each
// parameter may be given by position (up to `positional` of them) or by keyword, and an
// argument given as None counts as not given. Then the typed extractors below convert
// each bound argument, raising TypeError naming the argument when its type is wrong.
//
// Thread rules: every function here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "errors.h"

namespace vesk::py {

inline constexpr size_t kMaxParams = 32;

// One function's parameters (at most kMaxParams), in the order of its signature line.
struct Signature {
  const char* function;                   // name shown in messages, e.g. "commit_node"
  std::span<const char* const> params;    // parameter names
  size_t required;                        // the first `required` params must be given
  size_t positional;                      // params past this index are keyword-only
};

// Binds `args` (a tuple) and `kwargs` (a dict, or null) to `sig`. On success `out`
// (REQUIRES: out.size() == sig.params.size()) holds, per parameter, the borrowed
// argument object, or nullptr when it was not given or given as None. The borrowed
// objects live as long as the call's args and kwargs.
// Raises TypeError for too many positional arguments, an unexpected or non-str keyword,
// an argument given twice, or a missing required argument.
[[nodiscard]] PyResult<void> bind_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                                       std::span<PyObject*> out);

// A str argument as UTF-8 (TypeError "argument '<name>': expected str, got ..."
// otherwise). REQUIRES: obj is non-null.
[[nodiscard]] PyResult<std::string> str_arg(PyObject* obj, const char* name);
// As str_arg, but a null `obj` (not given) gives std::nullopt.
[[nodiscard]] PyResult<std::optional<std::string>> opt_str_arg(PyObject* obj, const char* name);

// A bool argument: exactly True or False (TypeError naming it otherwise).
[[nodiscard]] PyResult<bool> bool_arg(PyObject* obj, const char* name);

// A dict argument (a dict or subclass), returned as is; TypeError naming it otherwise.
[[nodiscard]] PyResult<PyObject*> dict_arg(PyObject* obj, const char* name);

// Integer arguments: int or an object with __index__ (TypeError otherwise); a value
// outside the target range raises OverflowError naming the argument.
[[nodiscard]] PyResult<uint32_t> u32_arg(PyObject* obj, const char* name);
[[nodiscard]] PyResult<size_t> usize_arg(PyObject* obj, const char* name);

// A float argument through float(), rounded to 32 bits; its failure is re-raised
// naming the argument.
[[nodiscard]] PyResult<float> f32_arg(PyObject* obj, const char* name);

// An optional argument through one of the extractors above: a null `obj` (not given)
// gives std::nullopt.
template <class Extract>
auto opt_arg(PyObject* obj, const char* name, Extract extract)
    -> PyResult<std::optional<typename decltype(extract(obj, name))::value_type>> {
  using T = typename decltype(extract(obj, name))::value_type;
  if (obj == nullptr) return std::optional<T>();
  auto v = extract(obj, name);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// A function taking (self, args, kwargs) as the PyCFunction a PyMethodDef stores (with
// METH_VARARGS | METH_KEYWORDS).
inline PyCFunction as_py_cfunction(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace vesk::py
