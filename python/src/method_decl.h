// One declaration per Python method or function: its name, its parameters (kind and
// default) and its docstring body. From it come, at compile time,
// - the binder's Signature (args.h), with the count of bound arguments fixed by the
//   declaration (bind<Decl> returns exactly one slot per parameter);
// - the docstring, "name($self, a, b=None, *, c=None)\n--\n\n" followed by the body,
//   whose first line CPython turns into __text_signature__;
// - the PyMethodDef entry of the class's method table (method_def<Decl>).
// The stub python/pyvesk/_vesk.pyi is held against the result by
// python/tests/test_stub_signatures.py.
//
// A declaration must be a namespace-scope `inline constexpr` (or `constexpr`) object:
// the templates below take it by reference, so every text they derive has static
// storage. Its parameters are checked when it is used: names are distinct, required
// ones come first (the binder's `required` prefix), keyword-only ones come last.
//
// Thread rules: bind<Decl> requires the interpreter lock (as bind_args does).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "args.h"
#include "errors.h"

namespace vesk::py {

struct Param {
  const char* name;
  bool keyword_only = false;
  // The default as the signature line shows it ("None", "1", "\"out\""); null when
  // the parameter is required. The binder treats an argument given as None as not
  // given, so each method applies its non-None defaults itself.
  const char* default_text = nullptr;
};

// A required positional-or-keyword parameter.
constexpr Param required(const char* name) { return Param{name, false, nullptr}; }
// A positional-or-keyword parameter with a default (None unless said otherwise).
constexpr Param defaulted(const char* name, const char* default_text = "None") {
  return Param{name, false, default_text};
}
// A keyword-only parameter with a default (None unless said otherwise).
constexpr Param keyword(const char* name, const char* default_text = "None") {
  return Param{name, true, default_text};
}

enum class Receiver {
  kSelf,  // a method: the signature line starts with "$self"
  kNone,  // a static method or a module function: no receiver in the line
};

template <size_t N>
struct MethodDecl {
  const char* name;
  std::array<Param, N> params;
  const char* body;  // the docstring after the signature line
  Receiver receiver = Receiver::kSelf;
  // Null: the signature line lists `params`. Otherwise the text between the
  // parentheses, for a documented line that differs from the parameters (an exception,
  // named where it is declared and in the stub test).
  const char* fixed_line = nullptr;
};

namespace decl_detail {

constexpr size_t length(const char* text) { return std::string_view(text).size(); }

// Writes the docstring of `decl` through `put` (called once per piece of text).
template <size_t N, class Put>
constexpr void write_doc(const MethodDecl<N>& decl, Put&& put) {
  put(decl.name);
  put("(");
  if (decl.fixed_line != nullptr) {
    put(decl.fixed_line);
  } else {
    bool first = true;
    auto separate = [&] {
      if (!first) put(", ");
      first = false;
    };
    if (decl.receiver == Receiver::kSelf) {
      separate();
      put("$self");
    }
    bool star_written = false;
    for (const Param& p : decl.params) {
      separate();
      if (p.keyword_only && !star_written) {
        put("*, ");
        star_written = true;
      }
      put(p.name);
      if (p.default_text != nullptr) {
        put("=");
        put(p.default_text);
      }
    }
  }
  put(")\n--\n\n");
  put(decl.body);
}

template <size_t N>
constexpr size_t doc_length(const MethodDecl<N>& decl) {
  size_t total = 0;
  write_doc(decl, [&](const char* piece) { total += length(piece); });
  return total;
}

template <size_t N>
constexpr bool well_formed(const MethodDecl<N>& decl) {
  bool optional_seen = false;
  bool keyword_seen = false;
  for (size_t i = 0; i < N; ++i) {
    const Param& p = decl.params[i];
    if (p.name == nullptr) return false;  // fewer parameters given than declared
    if (p.default_text == nullptr && optional_seen) return false;  // required after optional
    if (!p.keyword_only && keyword_seen) return false;  // positional after keyword-only
    if (p.keyword_only && p.default_text == nullptr) return false;  // required keyword-only
    optional_seen = optional_seen || p.default_text != nullptr;
    keyword_seen = keyword_seen || p.keyword_only;
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(decl.params[j].name) == p.name) return false;
    }
  }
  return N <= kMaxParams;
}

template <size_t N>
constexpr size_t required_count(const MethodDecl<N>& decl) {
  size_t n = 0;
  for (const Param& p : decl.params) n += p.default_text == nullptr ? 1 : 0;
  return n;
}

template <size_t N>
constexpr size_t positional_count(const MethodDecl<N>& decl) {
  size_t n = 0;
  for (const Param& p : decl.params) n += p.keyword_only ? 0 : 1;
  return n;
}

template <const auto& Decl>
struct Derived {
  static constexpr size_t kCount = Decl.params.size();
  static_assert(well_formed(Decl),
                "parameters: distinct names, required first, keyword-only last and optional");

  static constexpr std::array<char, doc_length(Decl) + 1> kDoc = [] {
    std::array<char, doc_length(Decl) + 1> out{};
    size_t at = 0;
    write_doc(Decl, [&](const char* piece) {
      for (const char* c = piece; *c != '\0'; ++c) out[at++] = *c;
    });
    out[at] = '\0';
    return out;
  }();

  static constexpr std::array<const char*, kCount> kNames = [] {
    std::array<const char*, kCount> names{};
    for (size_t i = 0; i < kCount; ++i) names[i] = Decl.params[i].name;
    return names;
  }();

  static constexpr Signature kSignature{Decl.name, kNames, required_count(Decl),
                                        positional_count(Decl)};
};

}  // namespace decl_detail

// The full docstring of `Decl` (static storage).
template <const auto& Decl>
constexpr const char* doc_of() {
  return decl_detail::Derived<Decl>::kDoc.data();
}

// The binder's Signature of `Decl` (static storage).
template <const auto& Decl>
constexpr const Signature& signature_of() {
  return decl_detail::Derived<Decl>::kSignature;
}

// The parameter names of `Decl` in declaration order (static storage).
template <const auto& Decl>
constexpr const auto& param_names() {
  return decl_detail::Derived<Decl>::kNames;
}

// Binds (args, kwargs) as bind_args does against the Signature of `Decl`: one borrowed
// slot per parameter, in declaration order, null when not given or given as None.
// Unpack it with a structured binding so the count is checked by the compiler.
template <const auto& Decl>
[[nodiscard]] PyResult<std::array<PyObject*, Decl.params.size()>> bind(PyObject* args,
                                                                      PyObject* kwargs) {
  std::array<PyObject*, Decl.params.size()> bound{};
  if (!bind_args(signature_of<Decl>(), args, kwargs, bound)) return py_error();
  return bound;
}

// The method-table entry of `Decl` for a function taking (self, args, kwargs).
template <const auto& Decl>
PyMethodDef method_def(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return {Decl.name, as_py_cfunction(fn), METH_VARARGS | METH_KEYWORDS, doc_of<Decl>()};
}

// The method-table entry of `Decl` for a function with its own calling convention
// `flags` (e.g. METH_VARARGS for one that ignores its arguments).
template <const auto& Decl>
PyMethodDef method_def(PyCFunction fn, int flags) {
  return {Decl.name, fn, flags, doc_of<Decl>()};
}

// The method-table entry of `Decl`, which takes no parameters, for a METH_NOARGS function.
template <const auto& Decl>
PyMethodDef method_def(PyObject* (*fn)(PyObject*, PyObject*)) {
  static_assert(Decl.params.size() == 0, "a METH_NOARGS function declares no parameters");
  return {Decl.name, fn, METH_NOARGS, doc_of<Decl>()};
}

}  // namespace vesk::py
