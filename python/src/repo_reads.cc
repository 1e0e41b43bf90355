/*
 * Implements Repo.query and Repo.retrieve. Each converts its Python arguments with the interpreter
 * lock held, builds a core request, and passes a lambda to read_frame, which runs it against the
 * cell's current handle. The rows or retrieval data are turned into Python objects after
 * read_frame returns. A label is applied only when the handle's options honour types. retrieve may
 * first embed a text query with the handle's embedder, and it gives the Retriever the cell's
 * vector cache and chunk cache.
 */
#include "repo_reads.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "callbacks.h"
#include "handle_options.h"
#include "node_extras.h"
#include "convert.h"
#include "errors.h"
#include "module_state.h"
#include "read_frame.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "retrieval_types.h"
#include "vesk/retrieve/retriever.h"

namespace vesk::py {

namespace {

// Raised when the where_eq dict holds more than one key.
constexpr const char kWhereEqTooMany[] =
    "query(where_eq=...) accepts at most one key; pass multiple filters by chaining queries "
    "or use the richer Retriever API";

// The single (key, value) filter of a where_eq dict; nothing for an empty dict.
PyResult<std::optional<std::pair<std::string, Value>>> where_eq_from_py(PyObject* obj) {
  using Filter = std::optional<std::pair<std::string, Value>>;
  auto dict = dict_arg(obj, "where_eq");
  if (!dict) return py_error();
  const Py_ssize_t size = PyDict_Size(obj);
  // The size is read from obj itself, and a negative value means an error is already set.
  if (size < 0) return py_error();
  if (size == 0) return Filter();
  if (size > 1) {
    set_error(PyExc_ValueError, kWhereEqTooMany);
    return py_error();
  }
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  // If iteration yields no entry despite the size check, the result is treated as no filter.
  if (!PyDict_Next(obj, &pos, &raw_key, &raw_value)) return Filter();
  // Hold both: converting the value may run Python code that edits the dict.
  PyRef key = PyRef::borrow(raw_key);
  PyRef value = PyRef::borrow(raw_value);
  // Only str keys are accepted, and the error quotes both the key's repr and its type name.
  if (!PyUnicode_Check(key.get())) {
    set_error(PyExc_TypeError, "argument 'where_eq': key " + repr_of(key.get()) +
                                   " must be str, not " + type_name_of(key.get()));
    return py_error();
  }
  auto key_text = text_from_py(key.get());
  if (!key_text) return py_error();
  // The value is converted as a property value, and its conversion errors propagate unchanged.
  auto converted = prop_value_from_py(value.get());
  if (!converted) return py_error();
  return Filter(std::in_place, std::move(*key_text), std::move(*converted));
}

}  // namespace

PyObject* repo_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kQuery>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_label, py_where_eq, py_limit] = *bound;
    auto label = opt_str_arg(py_label, "label");
    if (!label) return nullptr;
    Query query;
    if (py_where_eq != nullptr) {
      auto filter = where_eq_from_py(py_where_eq);
      if (!filter) return nullptr;
      query.where_eq = std::move(*filter);
    }
    if (py_limit != nullptr) {
      auto limit = usize_arg(py_limit, "limit");
      if (!limit) return nullptr;
      // Widened to uint64_t for the core Query.
      query.limit = uint64_t(*limit);
    }
    // Without type honouring, the label is still validated above but then ignored.
    if (honours_types(repo_cell_of(self)->options)) query.label = std::move(*label);
    // The edge cap is fixed here and not taken from the caller.
    query.edge_cap = 10000;

    auto rows = read_frame(*repo_cell_of(self),
                           [&](const ReadonlyRepo& handle) { return handle.query(query); });
    if (!rows) return nullptr;
    // Only each row's node is converted to Python; the other fields of the row are dropped.
    return list_to_py(*rows, [](const QueryRow& row) { return node_row_to_py(row.node); })
        .release();
  });
}

// Converts each argument only when it is given, leaving the field unset otherwise. For example, a
// null token_budget, a limit of 5 and a null vector_weight give {unset, 5, unset}.
PyResult<RetrievalNumbers> retrieval_numbers(PyObject* token_budget, PyObject* limit,
                                             PyObject* vector_weight) {
  auto budget = opt_arg(token_budget, "token_budget", u32_arg);
  if (!budget) return py_error();
  auto rows = opt_arg(limit, "limit", usize_arg);
  if (!rows) return py_error();
  auto weight = opt_arg(vector_weight, "vector_weight", f32_arg);
  if (!weight) return py_error();
  return RetrievalNumbers{*budget, *rows, *weight};
}

PyObject* repo_retrieve(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kRetrieve>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_text, py_label, py_vector, py_model, py_token_budget, py_limit,
          py_vector_weight] = *bound;
    auto text = opt_str_arg(py_text, "text");
    if (!text) return nullptr;
    auto label = opt_str_arg(py_label, "label");
    if (!label) return nullptr;
    auto vector = opt_arg(py_vector, "vector", f32_vector_from_py);
    if (!vector) return nullptr;
    auto model = opt_str_arg(py_model, "model");
    if (!model) return nullptr;
    auto numbers = retrieval_numbers(py_token_budget, py_limit, py_vector_weight);
    if (!numbers) return nullptr;
    // A vector without a model is refused. A model without a vector is accepted but unused,
    // because vector_query is set only when both are present.
    if (*vector && !*model) {
      set_error(PyExc_ValueError, "retrieve(): pass `model` whenever `vector` is set");
      return nullptr;
    }
    const HandleOptions& options = repo_cell_of(self)->options;
    // On a handle with an embedder, a text without a vector is embedded as the query.
    const std::shared_ptr<const PyEmbedder> embedder = options.embedder;
    // Applies only when a text is given without an explicit vector, so an explicit vector always
    // takes precedence. The model becomes the embedder's, replacing any model argument.
    if (embedder && *text && !*vector) {
      auto embedded = text_query_vector(*embedder, **text);
      if (!embedded) return nullptr;
      *vector = std::move(*embedded);
      *model = embedder->model();
    }
    const bool honour_label = honours_types(options);
    ModuleState* state = state_of(self);
    // A null return means an error is already set, so a bare return suffices.
    if (state == nullptr) return nullptr;
    PyTypeObject* result_type = state_type(state->retrieval_result_type);
    if (result_type == nullptr) return nullptr;

    RepoCell& cell = *repo_cell_of(self);
    // Copied outside the lambda so the read can move this copy into the Retriever while
    // cell.chunks stays in place.
    std::shared_ptr<prolly::SharedChunkCache> chunks = cell.chunks;
    // The environment is read here, with the interpreter lock held (vesk/util/env.h).
    const bool debug_vectors = vector_debug_enabled();
    // The handle is a per-call copy, so moving it into the Retriever leaves the cell's handle
    // untouched.
    auto result = read_frame(cell, [&](ReadonlyRepo& handle) {
      Retriever retriever(std::move(handle));
      retriever.vector_cache = cell.vector_cache;
      retriever.chunk_cache = std::move(chunks);
      retriever.debug_vectors = debug_vectors;
      retriever.text = std::move(*text);
      if (honour_label && *label) retriever.label = std::move(*label);
      if (*vector && *model)
        retriever.vector_query = VectorQuery{std::move(**model), std::move(**vector)};
      retriever.token_budget = numbers->token_budget;
      // An unset limit or vector_weight leaves the Retriever's own default in place.
      if (numbers->limit) retriever.limit = uint64_t(*numbers->limit);
      if (numbers->vector_weight) retriever.vector_weight = *numbers->vector_weight;
      return execute(std::move(retriever));
    });
    if (!result) return nullptr;
    // The result is built with the requested token_budget, which may be unset.
    return new_retrieval_result(result_type, result_data(std::move(*result), numbers->token_budget))
        .release();
  });
}

}  // namespace vesk::py
