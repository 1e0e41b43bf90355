// The read methods of `Repo`: query(label=None, where_eq=None, limit=None) and
// retrieve(text=None, label=None, vector=None, model=None, token_budget=None,
// limit=None, vector_weight=None), declared in repo_methods.h.
//
// Both run in the read frame (read_frame.h): the arguments are converted, the current handle is
// copied under the cell lock (released at once), and the core work runs with the
// interpreter lock released too (GilRelease); the lock is taken back before the result
// is turned into Python objects.
//
// Thread rules: called by the interpreter with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "errors.h"

namespace vesk::py {

// The numeric arguments of retrieve, each unset when not given (a null object).
struct RetrievalNumbers {
  std::optional<uint32_t> token_budget;
  std::optional<size_t> limit;
  std::optional<float> vector_weight;
};
// Converts them as retrieve does (TypeError / OverflowError naming the argument).
[[nodiscard]] PyResult<RetrievalNumbers> retrieval_numbers(PyObject* token_budget,
                                                           PyObject* limit,
                                                           PyObject* vector_weight);

PyObject* repo_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* repo_retrieve(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
