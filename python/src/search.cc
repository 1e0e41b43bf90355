#include "search.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "callbacks.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "handle_options.h"
#include "module_state.h"
#include "node_extras.h"
#include "py_ref.h"
#include "read_frame.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "retrieval_types.h"
#include "search_messages.h"
#include "search_settings.h"
#include "vesk/retrieve/retriever.h"

namespace vesk::py {

namespace {

enum Param : size_t {
  kText,
  kVector,
  kModel,
  kSparse,
  kNtype,
  kWhere,
  kCreatedAfter,
  kCreatedBefore,
  kUpdatedAfter,
  kUpdatedBefore,
  kFusion,
  kRrfK,
  kVectorWeight,
  kSparseWeight,
  kLaneTopK,
  kExpand,
  kCommunity,
  kIncludeDeleted,
  kReranker,
  kRerankTopK,
  kTokenCounter,
  kTokenBudget,
  kLimit,
  kExact,
  kParamCount,
};

// The parameter names in declaration order, indexed by Param.
constexpr const auto& kParams = param_names<repo_method::kSearch>();
static_assert(kParams.size() == kParamCount, "Param lists every parameter of search");

using Bound = std::span<PyObject* const, kParamCount>;

// The ranking lanes: the vector (or the handle's embedder on `text`), the sparse
// triple (or the handle's lexical lane on `text`).
PyResult<void> read_lanes(const HandleOptions& options, Bound bound, Retriever& r) {
  auto text = opt_str_arg(bound[kText], "text");
  if (!text) return py_error();
  r.text = std::move(*text);
  auto vector = opt_arg(bound[kVector], "vector", f32_vector_from_py);
  if (!vector) return py_error();
  auto model = opt_str_arg(bound[kModel], "model");
  if (!model) return py_error();
  if (*vector && !*model) {
    set_error(PyExc_ValueError, "search(): pass `model` whenever `vector` is set");
    return py_error();
  }
  if (*vector) r.vector_query = VectorQuery{std::move(**model), std::move(**vector)};
  if (bound[kSparse]) {
    auto sparse = sparse_from_py(bound[kSparse]);
    if (!sparse) return py_error();
    r.sparse_query = std::move(*sparse);
  }
  // The handle's text lanes: the embedder turns a text into the vector query (unless a
  // vector is given), the lexical lane runs on it (unless a sparse query is given).
  const std::shared_ptr<const PyEmbedder> embedder = options.embedder;
  if (r.text && !r.vector_query && embedder) {
    auto embedded = text_query_vector(*embedder, *r.text);
    if (!embedded) return py_error();
    r.vector_query = VectorQuery{embedder->model(), std::move(*embedded)};
  }
  if (r.text && !r.sparse_query && options.lexical)
    r.lexical = LexicalQuery{*r.text, *options.lexical, /*every_analysis=*/true};
  return {};
}

// What a candidate must be: its type, its properties, its times, live or not.
PyResult<void> read_scope(Bound bound, Retriever& r) {
  auto ntype = opt_str_arg(bound[kNtype], "ntype");
  if (!ntype) return py_error();
  r.label = std::move(*ntype);
  if (bound[kWhere]) {
    auto where = where_from_py(bound[kWhere]);
    if (!where) return py_error();
    if (!where->empty()) {
      r.where_eq = std::move(where->front());
      r.where_also.assign(std::make_move_iterator(where->begin() + 1),
                          std::make_move_iterator(where->end()));
    }
  }
  std::optional<uint64_t>* bounds[] = {&r.time_window.created_after, &r.time_window.created_before,
                                       &r.time_window.updated_after, &r.time_window.updated_before};
  for (size_t i = 0; i < 4; ++i) {
    auto v = opt_arg(bound[kCreatedAfter + i], kParams[kCreatedAfter + i], usize_arg);
    if (!v) return py_error();
    if (*v) *bounds[i] = uint64_t(**v);
  }
  if (bound[kIncludeDeleted]) {
    auto b = bool_arg(bound[kIncludeDeleted], "include_deleted");
    if (!b) return py_error();
    r.include_tombstoned = *b;
  }
  return {};
}

// How the lanes are fused and how many candidates each stage takes.
PyResult<void> read_fusion(Bound bound, Retriever& r) {
  if (bound[kFusion]) {
    auto fusion = str_arg(bound[kFusion], "fusion");
    if (!fusion) return py_error();
    if (*fusion != "score" && *fusion != "rrf") {
      set_error(PyExc_ValueError, "argument 'fusion': expected \"score\" or \"rrf\", got " +
                                      repr_of(bound[kFusion]));
      return py_error();
    }
    r.score_fusion = *fusion == "score";
  }
  struct FloatArg {
    Param p;
    float* out;
    Range range;
  };
  for (FloatArg f : {FloatArg{kRrfK, &r.rrf_k, kNonNegative},
                     FloatArg{kVectorWeight, &r.vector_weight, kNonNegative},
                     FloatArg{kSparseWeight, &r.sparse_weight, kNonNegative}}) {
    auto v = opt_arg(bound[f.p], kParams[f.p], f32_arg);
    if (!v) return py_error();
    if (*v && !check_range(**v, kParams[f.p], kParams[f.p], f.range)) return py_error();
    if (*v) *f.out = **v;
  }
  struct CountArg {
    Param p;
    uint64_t* out;
  };
  for (CountArg c : {CountArg{kLaneTopK, &r.lane_top_k}, CountArg{kRerankTopK, &r.rerank_top_k}}) {
    auto v = opt_arg(bound[c.p], kParams[c.p], usize_arg);
    if (!v) return py_error();
    if (*v) *c.out = uint64_t(**v);
  }
  return {};
}

// Growth along the graph: expansion and communities.
PyResult<void> read_graph(Bound bound, Retriever& r) {
  if (bound[kExpand]) {
    auto expand = expand_from_py(bound[kExpand]);
    if (!expand) return py_error();
    r.graph_expand = std::move(expand->graph);
    r.allow_large_graph = expand->allow_large_graph;
  }
  if (bound[kCommunity]) {
    auto community = community_from_py(bound[kCommunity]);
    if (!community) return py_error();
    r.community = std::move(*community);
  }
  return {};
}

// The caller's callables (their exceptions go to `failure`) and the packing limits.
PyResult<void> read_output(Bound bound, Retriever& r,
                           const std::shared_ptr<CallbackFailure>& failure) {
  if (bound[kReranker]) {
    auto fn = callable_arg(bound[kReranker], "reranker");
    if (!fn) return py_error();
    r.reranker = std::make_shared<PyReranker>(*fn, failure);
  }
  if (bound[kTokenCounter]) {
    auto fn = callable_arg(bound[kTokenCounter], "token_counter");
    if (!fn) return py_error();
    r.estimator = std::make_shared<PyTokenCounter>(*fn, failure);
  }
  auto budget = opt_arg(bound[kTokenBudget], "token_budget", u32_arg);
  if (!budget) return py_error();
  r.token_budget = *budget;
  auto limit = opt_arg(bound[kLimit], "limit", usize_arg);
  if (!limit) return py_error();
  if (*limit) r.limit = uint64_t(**limit);
  if (bound[kExact]) {
    auto exact = bool_arg(bound[kExact], "exact");
    if (!exact) return py_error();
    r.exact = *exact;
  }
  return {};
}

// Parses every argument into `r` (whose view is set already), group by group; the first
// bad argument met is the one reported. `failure` receives the callables' exceptions.
PyResult<void> configure(PyObject* self, Bound bound, Retriever& r,
                         const std::shared_ptr<CallbackFailure>& failure) {
  if (!read_lanes(repo_cell_of(self)->options, bound, r)) return py_error();
  if (!read_scope(bound, r)) return py_error();
  if (!read_fusion(bound, r)) return py_error();
  if (!read_graph(bound, r)) return py_error();
  r.preset = RetrievalPreset::kSearch;
  return read_output(bound, r, failure);
}

}  // namespace

PyObject* repo_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound_args = bind<repo_method::kSearch>(args, kwargs);
    if (!bound_args) return nullptr;
    const auto& bound = *bound_args;
    auto failure = std::make_shared<CallbackFailure>();
    ModuleState* state = state_of(self);
    if (state == nullptr) return nullptr;
    PyTypeObject* result_type = state_type(state->retrieval_result_type);
    if (result_type == nullptr) return nullptr;
    // The read frame's copy of the handle; the arguments are parsed into a retriever on it.
    auto handle = snapshot(*repo_cell_of(self));
    if (!handle) return nullptr;
    const bool snapshot_has_head = handle->head_commit() != nullptr;
    std::optional<Retriever> retriever;
    retriever.emplace(std::move(*handle));
    retriever->chunk_cache = repo_cell_of(self)->chunks;
    retriever->vector_cache = repo_cell_of(self)->vector_cache;
    // The environment is read here, with the interpreter lock held (vesk/util/env.h).
    retriever->debug_vectors = vector_debug_enabled();
    if (!configure(self, bound, *retriever, failure)) return nullptr;
    const std::optional<uint32_t> budget = retriever->token_budget;

    Result<RetrievalResult> result =
        unlocked_result([&] { return execute(std::move(*retriever)); });
    if (failure->failed()) {
      failure->restore();
      return nullptr;
    }
    // A repository opened by Repo.open but not written yet holds nothing to find.
    if (!result && result.error().is(RepoCode::kNotInitialized) &&
        repo_cell_of(self)->options.opened && !snapshot_has_head) {
      result = RetrievalResult{};
    }
    if (!result) {
      raise_search_error(result.error());
      return nullptr;
    }
    return new_retrieval_result(result_type, result_data(std::move(*result), budget, true))
        .release();
  });
}

}  // namespace vesk::py
