/*
 * Adapts caller-supplied Python callables to the core's Reranker, TokenEstimator and Embedder
 * interfaces, turning C++ text into Python str and checking each result. The reranker and token
 * counter take the interpreter lock themselves and route every failure through a shared
 * CallbackFailure, which keeps only the first exception; once one is kept, they stop calling
 * Python. call_embedder instead expects the lock held and leaves its exception set.
 */
#include "callbacks.h"

#include <cmath>
#include <limits>
#include <utility>

#include "convert.h"
#include "gil.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

// A new list of str from UTF-8 texts; empty PyRef with an exception set on failure.
PyRef text_list(const std::vector<std::string>& texts) {
  // Each slot is set below before the list is returned; if a conversion fails, PyRef releases the
  // partly filled list.
  PyRef list = PyRef::steal(PyList_New(Py_ssize_t(texts.size())));
  if (!list) return list;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyRef item = text_to_py(texts[i]);
    if (!item) return PyRef();
    PyList_SetItem(list.get(), Py_ssize_t(i), item.release());  // steals
  }
  return list;
}

// The items of an iterable result as a list (TypeError naming `what` otherwise).
PyRef as_list(PyObject* result, const char* what) {
  // str and bytes are iterable but are rejected, so a text result is never taken as a sequence of
  // characters; any other object with __iter__ is copied into a new list by PySequence_List.
  if (PyUnicode_Check(result) || PyBytes_Check(result) || !PyObject_HasAttrString(result, "__iter__")) {
    set_error(PyExc_TypeError, std::string(what) + " must return a sequence, got " +
                                   type_name_of(result));
    return PyRef();
  }
  return PyRef::steal(PySequence_List(result));
}

}  // namespace

CallbackFailure::~CallbackFailure() {
  // With nothing kept there is no reference to drop, so the interpreter lock is taken only when it
  // is needed.
  if (type_ == nullptr) return;
  GilAcquire gil;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void CallbackFailure::keep_current() {
  // A second failure is discarded, so the first exception stays the one re-raised after the core
  // call.
  if (type_ != nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &traceback_);
  // If PyErr_Fetch found no exception, SystemError is kept so that failed() still turns true.
  if (type_ == nullptr) type_ = Py_NewRef(PyExc_SystemError);
}

void CallbackFailure::restore() {
  PyErr_Restore(type_, value_, traceback_);  // steals all three
  type_ = value_ = traceback_ = nullptr;
}

std::expected<std::vector<float>, ProviderError> PyReranker::rerank(
    std::string_view query, const std::vector<std::string>& documents) const {
  GilAcquire gil;
  // Every Python-side failure below keeps the exception and reports the same inference
  // ProviderError to the core.
  auto failed = [&] {
    failure_->keep_current();
    return std::unexpected(ProviderError{ProviderError::Kind::kInference, "Python reranker raised"});
  };
  if (failure_->failed()) return std::unexpected(ProviderError{ProviderError::Kind::kInference, "Python reranker raised"});
  PyRef query_obj = text_to_py(query);
  if (!query_obj) return failed();
  PyRef docs = text_list(documents);
  if (!docs) return failed();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(fn_, query_obj.get(), docs.get(), nullptr));
  if (!result) return failed();
  PyRef items = as_list(result.get(), "reranker");
  if (!items) return failed();
  const Py_ssize_t n = PyList_Size(items.get());
  // The count must match exactly: for example, 3 scores for 4 documents raises ValueError.
  if (size_t(n) != documents.size()) {
    set_error(PyExc_ValueError, "reranker returned " + std::to_string(n) + " scores for " +
                                    std::to_string(documents.size()) + " documents");
    return failed();
  }
  std::vector<float> scores;
  scores.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed
    // True and False would otherwise convert to 1.0 and 0.0, so bool is refused, as is str, with a
    // message naming the index.
    if (PyUnicode_Check(item) || PyBool_Check(item)) {
      set_error(PyExc_TypeError, "reranker scores must be numbers, got " + type_name_of(item) +
                                     " at index " + std::to_string(i));
      return failed();
    }
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
      reraise_for_argument("reranker", "score " + std::to_string(i) + ": ");
      return failed();
    }
    // Finiteness is checked after narrowing, so a finite double beyond float range, such as 1e300,
    // becomes inf and is rejected.
    if (!std::isfinite(float(v))) {
      set_error(PyExc_ValueError, "reranker returned a non-finite score (" + repr_of(item) +
                                      ") at index " + std::to_string(i));
      return failed();
    }
    scores.push_back(float(v));
  }
  return scores;
}

uint32_t PyTokenCounter::estimate(std::string_view text) const {
  GilAcquire gil;
  if (failure_->failed()) return 0;
  PyRef arg = text_to_py(text);
  if (!arg) {
    failure_->keep_current();
    return 0;
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(fn_, arg.get(), nullptr));
  if (!result) {
    failure_->keep_current();
    return 0;
  }
  if (!PyLong_Check(result.get()) || PyBool_Check(result.get())) {
    set_error(PyExc_TypeError,
              "token_counter must return an int, got " + type_name_of(result.get()));
    failure_->keep_current();
    return 0;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(result.get(), &overflow);
  // Values from 0 to 4294967295 pass. A result of -1 or 2**32 raises ValueError, unless the
  // conversion itself already set an exception.
  if (overflow != 0 || v < 0 || v > (long long)std::numeric_limits<uint32_t>::max()) {
    if (!PyErr_Occurred())
      set_error(PyExc_ValueError, "token_counter returned " + repr_of(result.get()) +
                                      "; expected an int in 0..4294967295");
    failure_->keep_current();
    return 0;
  }
  return uint32_t(v);
}

PyResult<std::vector<std::vector<float>>> call_embedder(PyObject* fn,
                                                        const std::vector<std::string>& texts) {
  PyRef arg = text_list(texts);
  if (!arg) return py_error();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(fn, arg.get(), nullptr));
  if (!result) return py_error();
  PyRef items = as_list(result.get(), "embedder");
  if (!items) return py_error();
  const Py_ssize_t n = PyList_Size(items.get());
  if (size_t(n) != texts.size()) {
    set_error(PyExc_ValueError, "embedder returned " + std::to_string(n) + " vectors for " +
                                    std::to_string(texts.size()) + " texts");
    return py_error();
  }
  std::vector<std::vector<float>> out;
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto vec = f32_vector_from_py(PyList_GetItem(items.get(), i), "embedder");
    if (!vec) return py_error();
    // The first vector fixes the length. With vectors of length 3 and then 4, index 1 fails with
    // "expected 3"; an empty first vector fails without that suffix.
    if (vec->empty() || (!out.empty() && vec->size() != out.front().size())) {
      set_error(PyExc_ValueError, "embedder returned a vector of length " +
                                      std::to_string(vec->size()) + " at index " +
                                      std::to_string(i) + (out.empty() ? std::string()
                                          : "; expected " + std::to_string(out.front().size())));
      return py_error();
    }
    for (float v : *vec) {
      if (!std::isfinite(v)) {
        set_error(PyExc_ValueError, "embedder returned a non-finite value at index " +
                                        std::to_string(i));
        return py_error();
      }
    }
    out.push_back(std::move(*vec));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, ProviderError> PyEmbedder::embed(
    std::span<const std::string> texts) const {
  // The span is copied because call_embedder takes a vector. On failure, the Python exception
  // stays set for the caller.
  auto vectors = call_embedder(fn_.get(), std::vector<std::string>(texts.begin(), texts.end()));
  if (!vectors) return std::unexpected(ProviderError{ProviderError::Kind::kInference,
                                                     "the embedder failed (a Python exception)"});
  return std::move(*vectors);
}

}  // namespace vesk::py
