// Caller-supplied Python callables seen by the core as its provider interfaces: a
// reranker `(query_text, [document_text]) -> [score]` and a token counter
// `(text) -> int`.
//
// Each adapter takes the interpreter lock for the call (the core calls it with the lock
// released), checks what the callable returned, and on any failure -- an exception of
// the callable, a wrong type, a wrong number of scores -- keeps the Python exception in
// a CallbackFailure shared with the caller and reports a failure to the core: the
// reranker as a ProviderError (the retriever keeps its order; search()'s preset writes nothing), the
// token counter by counting 0 from then on without calling again. After the core call
// the boundary re-raises the kept exception unchanged (`restore`), whatever the core
// returned. Only the first failure is kept.
//
// The adapters borrow the callables: the Python call that made them holds them for at
// least as long as the core call runs. Nothing here touches a Python object without the
// interpreter lock, so the adapters may be destroyed without it.
#pragma once

#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors.h"
#include "py_ref.h"
#include "vesk/retrieve/estimator.h"
#include "vesk/retrieve/providers.h"

namespace vesk::py {

// The first Python exception raised through an adapter during one core call.
class CallbackFailure {
 public:
  CallbackFailure() = default;
  CallbackFailure(const CallbackFailure&) = delete;
  CallbackFailure& operator=(const CallbackFailure&) = delete;
  // Drops a kept exception (taking the interpreter lock for it).
  ~CallbackFailure();

  // REQUIRES the interpreter lock. Whether an exception is kept.
  bool failed() const { return type_ != nullptr; }
  // REQUIRES the interpreter lock and a set Python exception: keeps it (clearing it)
  // unless one is kept already (then it is cleared and dropped).
  void keep_current();
  // REQUIRES the interpreter lock and failed(): sets the kept exception again as the
  // current one, unchanged (traceback included); failed() is false afterwards.
  void restore();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

class PyReranker final : public Reranker {
 public:
  PyReranker(PyObject* fn, std::shared_ptr<CallbackFailure> failure)
      : fn_(fn), failure_(std::move(failure)) {}
  std::expected<std::vector<float>, ProviderError> rerank(
      std::string_view query, const std::vector<std::string>& documents) const override;

 private:
  PyObject* fn_;  // borrowed
  std::shared_ptr<CallbackFailure> failure_;
};

class PyTokenCounter final : public TokenEstimator {
 public:
  PyTokenCounter(PyObject* fn, std::shared_ptr<CallbackFailure> failure)
      : fn_(fn), failure_(std::move(failure)) {}
  uint32_t estimate(std::string_view text) const override;
  std::string describe() const override { return "PyTokenCounter"; }

 private:
  PyObject* fn_;  // borrowed
  std::shared_ptr<CallbackFailure> failure_;
};

// The caller's embedding function `fn(list_of_texts) -> vectors` (Repo.open(embedder=
// (model, fn))) as the core's Embedder. Unlike the adapters above it is called with the
// interpreter lock held (before a write takes its cell lock, or while a search reads
// its arguments), owns its reference to `fn` (destroy it with the lock held), and on a
// failure leaves the Python exception of call_embedder set for its caller to raise.
class PyEmbedder final : public Embedder {
 public:
  PyEmbedder(std::string model, PyRef fn) : Embedder(std::move(model)), fn_(std::move(fn)) {}
  // REQUIRES the interpreter lock.
  std::expected<std::vector<std::vector<float>>, ProviderError> embed(
      std::span<const std::string> texts) const override;
  PyObject* fn() const { return fn_.get(); }

 private:
  PyRef fn_;
};

// REQUIRES the interpreter lock. Calls the embedder `fn(list_of_texts)` once and checks
// that it returned one vector (a sequence of numbers, see f32_vector_from_py) per text,
// all of one non-zero length. Raises the callable's own exception unchanged, TypeError
// for a result of the wrong type and ValueError for a wrong count or length.
[[nodiscard]] PyResult<std::vector<std::vector<float>>> call_embedder(
    PyObject* fn, const std::vector<std::string>& texts);

}  // namespace vesk::py
