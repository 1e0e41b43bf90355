/*
 * Test-only Python functions that run the binding's argument conversions and error mapping on
 * their own and return the converted result as plain Python objects. Each entry point binds its
 * arguments against a static Signature and runs its body inside guarded, which turns escaping C++
 * exceptions into Python exceptions. After any failed step it returns null with an exception set.
 * PyRef owns every intermediate object and gives up a reference only to the caller or to a tuple.
 * add_convert_hooks registers the table on a module.
 */
#include "hooks.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_ref.h"
#include "repo_reads.h"
#include "vesk/codec/cid.h"

namespace vesk::py {
namespace {

// Binds the single required argument of a one-parameter hook.
PyObject* only_arg(const Signature& sig, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1] = {};
  // A null return means bind_args failed and set the exception, so callers test only the returned
  // pointer.
  if (!bind_args(sig, args, kwargs, bound)) return nullptr;
  return bound[0];
}

// A new 3-tuple of the given objects. REQUIRES: none of them is empty.
PyRef tuple_of(PyRef a, PyRef b, PyRef c) {
  PyRef tuple = PyRef::steal(PyTuple_New(3));
  // A failed PyTuple_New leaves an empty PyRef with the exception set; a, b and c are then freed
  // by their own destructors.
  if (!tuple) return tuple;
  // Setting the items of a new tuple cannot fail; each call takes over one reference.
  PyTuple_SetItem(tuple.get(), 0, a.release());
  PyTuple_SetItem(tuple.get(), 1, b.release());
  PyTuple_SetItem(tuple.get(), 2, c.release());
  return tuple;
}

PyObject* convert_props(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"props"};
    static constexpr Signature kSig{"convert_props", kParams, 1, 1};
    PyObject* props = only_arg(kSig, args, kwargs);
    if (props == nullptr) return nullptr;
    // The same conversion a commit applies, so the list shows what a commit would store, including
    // each value's kind.
    auto map = prop_map_from_py(props, "props");
    if (!map) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // The converted map's own iteration order gives the key order the docstring promises.
    for (const auto& [key, value] : *map) {
      PyRef py_key = text_to_py(key);
      if (!py_key) return nullptr;
      PyRef py_kind = text_to_py(kind_name(value.kind()));
      if (!py_kind) return nullptr;
      PyRef py_value = value_to_py(value);
      if (!py_value) return nullptr;
      // Each part was null-checked above because tuple_of requires non-empty inputs.
      PyRef entry = tuple_of(std::move(py_key), std::move(py_kind), std::move(py_value));
      if (!entry) return nullptr;
      if (PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* convert_content(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"content"};
    static constexpr Signature kSig{"convert_content", kParams, 1, 1};
    PyObject* content = only_arg(kSig, args, kwargs);
    if (content == nullptr) return nullptr;
    auto bytes = content_from_py(content, "content");
    if (!bytes) return nullptr;
    // Returns a new bytes object holding a copy of the converted content.
    return PyBytes_FromStringAndSize(bytes->data(), Py_ssize_t(bytes->size()));
  });
}

PyObject* convert_vector(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"vector"};
    static constexpr Signature kSig{"convert_vector", kParams, 1, 1};
    PyObject* vector = only_arg(kSig, args, kwargs);
    if (vector == nullptr) return nullptr;
    auto floats = f32_vector_from_py(vector, "vector");
    if (!floats) return nullptr;
    // The list carries the values after narrowing to 32-bit floats, not the Python floats passed
    // in.
    return float_list_to_py(*floats).release();
  });
}

// An optional converted number as a Python object (None when not given).
template <class T, class Make>
PyRef optional_number(const std::optional<T>& v, Make make) {
  // A missing number becomes None, so the tuple always has three slots; a failed make gives an
  // empty PyRef that the caller checks.
  return v ? PyRef::steal(make(*v)) : PyRef::borrow(Py_None);
}

PyObject* convert_numbers(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"token_budget", "limit", "vector_weight"};
    // Minimum 0 and maximum 3 make every argument optional; slots not given stay null, and each
    // comes back as None.
    static constexpr Signature kSig{"convert_numbers", kParams, 0, 3};
    PyObject* bound[3] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto numbers = retrieval_numbers(bound[0], bound[1], bound[2]);
    if (!numbers) return nullptr;
    PyRef a = optional_number(numbers->token_budget,
                              [](uint32_t v) { return PyLong_FromUnsignedLongLong(v); });
    if (!a) return nullptr;
    PyRef b = optional_number(numbers->limit, [](size_t v) { return PyLong_FromSize_t(v); });
    if (!b) return nullptr;
    PyRef c = optional_number(numbers->vector_weight,
                              [](float v) { return PyFloat_FromDouble(double(v)); });
    if (!c) return nullptr;
    return tuple_of(std::move(a), std::move(b), std::move(c)).release();
  });
}

PyObject* raise_test_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"case"};
    static constexpr Signature kSig{"raise_test_error", kParams, 1, 1};
    PyObject* obj = only_arg(kSig, args, kwargs);
    if (obj == nullptr) return nullptr;
    auto which = str_arg(obj, "case");
    if (!which) return nullptr;
    const std::string& c = *which;
    // These throws leave the lambda, so the test sees what guarded maps a C++ exception to.
    if (c == "bad_alloc") throw std::bad_alloc();
    if (c == "std_exception") throw std::runtime_error("sample failure");
    if (c == "id") {
      // Each named case raises one core error kind through raise_error, built with sample
      // arguments.
      raise_error(Error::id("cid: input too short"));
    } else if (c == "codec") {
      raise_error(Error::decode("missing field `id`"));
    } else if (c == "store") {
      raise_error(Error::not_found(Cid::of_block({})));
    } else if (c == "object") {
      raise_error(Error::embedding_size_mismatch(16, 12));
    } else if (c == "stale") {
      raise_error(Error::repo(RepoCode::kStale));
    } else if (c == "vector_dim") {
      raise_error(Error::vector_dim_mismatch(4, 3));
    } else if (c == "no_selectors") {
      raise_error(Error::repo(RepoCode::kNoSelectors));
    } else if (c == "sign") {
      raise_error(Error::sign(SignCode::kVerificationFailed));
    } else {
      // Any other case name is a ValueError that quotes the argument with repr_of.
      set_error(PyExc_ValueError, "unknown case " + repr_of(obj));
    }
    // Every branch that reaches here has set an exception, so null is the right return.
    return nullptr;
  });
}

// A docstring's first line followed by "--" is the signature CPython exposes as
// __text_signature__; the all-null entry ends the table.
PyMethodDef kTestHooks[] = {
    {"convert_props", as_py_cfunction(convert_props), METH_VARARGS | METH_KEYWORDS,
     "convert_props(props)\n--\n\n"
     "converts a props dict as a commit would and returns\n"
     "[(key, kind, value), ...] in key order."},
    {"convert_content", as_py_cfunction(convert_content), METH_VARARGS | METH_KEYWORDS,
     "convert_content(content)\n--\n\n"
     "converts content as a commit would and returns the bytes."},
    {"convert_vector", as_py_cfunction(convert_vector), METH_VARARGS | METH_KEYWORDS,
     "convert_vector(vector)\n--\n\n"
     "converts a float vector and returns its 32-bit values."},
    {"convert_numbers", as_py_cfunction(convert_numbers), METH_VARARGS | METH_KEYWORDS,
     "convert_numbers(token_budget=None, limit=None, vector_weight=None)\n--\n\n"
     "converts the numeric arguments of a retrieval and returns\n"
     "(token_budget, limit, vector_weight), None for each one not given."},
    {"raise_test_error", as_py_cfunction(raise_test_error), METH_VARARGS | METH_KEYWORDS,
     "raise_test_error(case)\n--\n\n"
     "raises what the module raises for a sample failure."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with an exception set, as PyModule_AddFunctions does.
int add_convert_hooks(PyObject* module) { return PyModule_AddFunctions(module, kTestHooks); }

}  // namespace vesk::py
