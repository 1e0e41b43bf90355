#include "search.h"

#include <cmath>
#include <limits>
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
  kParamCount,
};

// The parameter names in declaration order, indexed by Param.
constexpr const auto& kParams = param_names<repo_method::kSearch>();
static_assert(kParams.size() == kParamCount, "Param lists every parameter of search");

// The range a real-valued setting must lie in (NaN never does): [lo, hi] with either
// end open, and hi possibly infinite (then finite values only).
struct Range {
  double lo;
  double hi;
  bool lo_open;
  bool hi_open;
};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Range kPositive{0.0, kInf, true, true};     // tolerance
constexpr Range kNonNegative{0.0, kInf, false, true};  // rrf_k (ranks start at 1), weights
constexpr Range kUnit{0.0, 1.0, false, false};         // decays
constexpr Range kOpenUnit{0.0, 1.0, true, true};       // PageRank damping
// PageRank's iterations: twenty times the default, enough for a damping up to 0.98 to
// reach the default tolerance, and few enough that the loop (which runs without the
// interpreter lock, so Ctrl-C waits for it) ends soon on any graph the size guard admits.
constexpr uint64_t kMaxPprIterations = 1000;

std::string range_text(const Range& r) {
  auto bound = [](double v) {
    if (v == kInf) return std::string("inf");
    std::string t = std::to_string(v);
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t.pop_back();
    return t;
  };
  return std::string(r.lo_open ? "(" : "[") + bound(r.lo) + ", " + bound(r.hi) +
         (r.hi_open ? ")" : "]");
}

// Fails with ValueError "argument 'ARG': SETTING must be in RANGE, got VALUE" unless
// `v` lies in `r`.
PyResult<void> check_range(float v, const char* arg, std::string_view setting, const Range& r) {
  const double d = v;
  const bool ok = !std::isnan(d) && std::isfinite(d) && (r.lo_open ? d > r.lo : d >= r.lo) &&
                  (r.hi_open ? d < r.hi : d <= r.hi);
  if (ok) return {};
  PyRef shown = PyRef::steal(PyFloat_FromDouble(d));
  if (!shown) return py_error();
  set_error(PyExc_ValueError, std::string("argument '") + arg + "': " + std::string(setting) +
                                  " must be in " + range_text(r) + ", got " +
                                  repr_of(shown.get()));
  return py_error();
}

PyResult<PyObject*> callable_arg(PyObject* obj, const char* name) {
  if (!PyCallable_Check(obj)) {
    raise_argument_type_error(name, "a callable", obj);
    return py_error();
  }
  return obj;
}

// Every (key, value) of the `where` dict, in the dict's order.
PyResult<std::vector<std::pair<std::string, Value>>> where_from_py(PyObject* obj) {
  std::vector<std::pair<std::string, Value>> out;
  if (!dict_arg(obj, "where")) return py_error();
  PyRef items = PyRef::steal(PyDict_Items(obj));
  if (!items) return py_error();
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    if (!PyUnicode_Check(key)) {
      set_error(PyExc_TypeError, "argument 'where': key " + repr_of(key) + " must be str, not " +
                                     type_name_of(key));
      return py_error();
    }
    auto key_text = text_from_py(key);
    if (!key_text) return py_error();
    if (!check_where_value(*key_text, PyTuple_GetItem(pair, 1))) return py_error();
    auto value = prop_value_from_py(PyTuple_GetItem(pair, 1));
    if (!value) return py_error();
    out.emplace_back(std::move(*key_text), std::move(*value));
  }
  return out;
}

// sparse=(indices, values, vocab_id).
PyResult<SparseEmbedding> sparse_from_py(PyObject* obj) {
  PyRef parts = PyRef::steal(PySequence_Check(obj) && !PyUnicode_Check(obj)
                                 ? PySequence_List(obj) : nullptr);
  if (!parts || PyList_Size(parts.get()) != 3) {
    PyErr_Clear();
    set_error(PyExc_TypeError, "argument 'sparse': expected (indices, values, vocab_id), got " +
                                   type_name_of(obj));
    return py_error();
  }
  SparseEmbedding out;
  PyRef indices = PyRef::steal(PySequence_List(PyList_GetItem(parts.get(), 0)));
  if (!indices) {
    reraise_for_argument("sparse", "indices: ");
    return py_error();
  }
  for (Py_ssize_t i = 0; i < PyList_Size(indices.get()); ++i) {
    auto index = u32_arg(PyList_GetItem(indices.get(), i), "sparse");
    if (!index) return py_error();
    out.indices.push_back(*index);
  }
  auto values = f32_vector_from_py(PyList_GetItem(parts.get(), 1), "sparse");
  if (!values) return py_error();
  out.values = std::move(*values);
  auto vocab = str_arg(PyList_GetItem(parts.get(), 2), "sparse");
  if (!vocab) return py_error();
  out.vocab_id = std::move(*vocab);
  if (out.indices.size() != out.values.size()) {
    set_error(PyExc_ValueError, "argument 'sparse': " + std::to_string(out.indices.size()) +
                                    " indices but " + std::to_string(out.values.size()) +
                                    " values");
    return py_error();
  }
  return out;
}

// Reads the keys of a settings dict `obj` (argument `arg`) through `read(key, value)`;
// an unknown key raises ValueError listing the known ones.
template <class Read>
PyResult<void> settings_dict(PyObject* obj, const char* arg,
                             std::initializer_list<const char*> known, Read read) {
  if (!dict_arg(obj, arg)) return py_error();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyRef copy = PyRef::steal(PyDict_Copy(obj));
  if (!copy) return py_error();
  while (PyDict_Next(copy.get(), &pos, &key, &value)) {
    std::string name;
    if (PyUnicode_Check(key)) {
      auto text = text_from_py(key);
      if (!text) return py_error();
      name = std::move(*text);
    }
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) {
      std::string list;
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      set_error(PyExc_ValueError, std::string("argument '") + arg + "': unknown key " +
                                      repr_of(key) + " (known: " + list + ")");
      return py_error();
    }
    if (value == Py_None) continue;
    if (!read(name, value)) return py_error();
  }
  return {};
}

PyResult<PprParams> ppr_from_py(PyObject* obj) {
  PprParams p{0.85f, 50, 1e-6f};
  if (PyBool_Check(obj)) {
    if (obj == Py_True) return p;
    set_error(PyExc_ValueError, "argument 'expand': ppr=False; leave ppr out instead");
    return py_error();
  }
  auto done = settings_dict(obj, "expand", {"damping", "max_iterations", "tolerance"},
                            [&](const std::string& k, PyObject* v) -> PyResult<void> {
                              if (k == "damping") {
                                auto f = f32_arg(v, "expand");
                                if (!f) return py_error();
                                if (!check_range(*f, "expand", "ppr damping", kOpenUnit))
                                  return py_error();
                                p.damping = *f;
                              } else if (k == "max_iterations") {
                                auto n = u32_arg(v, "expand");
                                if (!n) return py_error();
                                if (*n > kMaxPprIterations) {
                                  set_error(PyExc_ValueError,
                                            "argument 'expand': ppr max_iterations must be in "
                                            "0.." + std::to_string(kMaxPprIterations) +
                                                ", got " + std::to_string(*n));
                                  return py_error();
                                }
                                p.max_iterations = *n;
                              } else {
                                auto f = f32_arg(v, "expand");
                                if (!f) return py_error();
                                if (!check_range(*f, "expand", "ppr tolerance", kPositive))
                                  return py_error();
                                p.tolerance = *f;
                              }
                              return {};
                            });
  if (!done) return py_error();
  return p;
}

struct Expansion {
  GraphSettings graph;
  bool allow_large_graph = false;
};

PyResult<Expansion> expand_from_py(PyObject* obj) {
  Expansion e;
  GraphSettings& g = e.graph;
  g.hops = 1;
  g.max_frontier = 1000;
  g.decay = 0.5f;
  g.direction = EdgeDirection::kOut;
  g.max_added = 10;
  if (PyUnicode_Check(obj)) {
    auto mode = text_from_py(obj);
    if (!mode) return py_error();
    if (*mode == "hops") return e;
    if (*mode == "ppr") {
      g.ppr = PprParams{0.85f, 50, 1e-6f};
      return e;
    }
    set_error(PyExc_ValueError, "argument 'expand': expected \"hops\", \"ppr\" or a dict, got " +
                                    repr_of(obj));
    return py_error();
  }
  auto count = [](PyObject* v, uint64_t& out) -> PyResult<void> {
    auto n = usize_arg(v, "expand");
    if (!n) return py_error();
    out = uint64_t(*n);
    return {};
  };
  auto done = settings_dict(
      obj, "expand",
      {"hops", "max_frontier", "decay", "direction", "etypes", "etype_weights", "max_neighbors",
       "max_added", "ppr", "allow_large_graph"},
      [&](const std::string& k, PyObject* v) -> PyResult<void> {
        if (k == "hops") return count(v, g.hops);
        if (k == "max_frontier") return count(v, g.max_frontier);
        if (k == "max_added") return count(v, g.max_added);
        if (k == "max_neighbors") {
          uint64_t n = 0;
          if (!count(v, n)) return py_error();
          g.max_neighbors = n;
          return {};
        }
        if (k == "decay") {
          auto f = f32_arg(v, "expand");
          if (!f) return py_error();
          if (!check_range(*f, "expand", "decay", kUnit)) return py_error();
          g.decay = *f;
          return {};
        }
        if (k == "direction") {
          auto d = str_arg(v, "expand");
          if (!d) return py_error();
          if (*d == "out") {
            g.direction = EdgeDirection::kOut;
          } else if (*d == "in") {
            g.direction = EdgeDirection::kIn;
          } else if (*d == "both") {
            g.direction = EdgeDirection::kBoth;
          } else {
            set_error(PyExc_ValueError, "argument 'expand': direction must be \"out\", \"in\" "
                                        "or \"both\", got " + repr_of(v));
            return py_error();
          }
          return {};
        }
        if (k == "etypes") {
          if (PyUnicode_Check(v)) {
            raise_argument_type_error("expand", "a list of str for etypes", v);
            return py_error();
          }
          PyRef list = PyRef::steal(PySequence_List(v));
          if (!list) return py_error();
          std::vector<std::string> types;
          for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
            auto t = str_arg(PyList_GetItem(list.get(), i), "expand");
            if (!t) return py_error();
            types.push_back(std::move(*t));
          }
          g.etypes = std::move(types);
          return {};
        }
        if (k == "etype_weights") {
          if (!dict_arg(v, "expand")) return py_error();
          Py_ssize_t pos = 0;
          PyObject* key = nullptr;
          PyObject* weight = nullptr;
          while (PyDict_Next(v, &pos, &key, &weight)) {
            auto t = str_arg(key, "expand");
            if (!t) return py_error();
            auto w = f32_arg(weight, "expand");
            if (!w) return py_error();
            if (!check_range(*w, "expand", "etype_weights['" + *t + "']", kNonNegative))
              return py_error();
            g.etype_weights[std::move(*t)] = *w;
          }
          return {};
        }
        if (k == "ppr") {
          auto p = ppr_from_py(v);
          if (!p) return py_error();
          g.ppr = *p;
          return {};
        }
        auto b = bool_arg(v, "expand");
        if (!b) return py_error();
        e.allow_large_graph = *b;
        return {};
      });
  if (!done) return py_error();
  return e;
}

PyResult<CommunitySettings> community_from_py(PyObject* obj) {
  CommunitySettings c;
  c.community_enabled = true;
  if (PyBool_Check(obj)) {
    c.community_enabled = obj == Py_True;
    return c;
  }
  auto done = settings_dict(obj, "community", {"top", "members", "decay"},
                            [&](const std::string& k, PyObject* v) -> PyResult<void> {
                              if (k == "decay") {
                                auto f = f32_arg(v, "community");
                                if (!f) return py_error();
                                if (!check_range(*f, "community", "decay", kUnit))
                                  return py_error();
                                c.community_decay = *f;
                                return {};
                              }
                              auto n = usize_arg(v, "community");
                              if (!n) return py_error();
                              (k == "top" ? c.community_top : c.community_members) = *n;
                              return {};
                            });
  if (!done) return py_error();
  return c;
}

// Parses every argument into `r` (whose view is set later). `failure` receives the
// callables' exceptions.
PyResult<void> configure(PyObject* self, std::span<PyObject* const, kParamCount> bound,
                         Retriever& r, const std::shared_ptr<CallbackFailure>& failure) {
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
  const HandleOptions& options = repo_cell_of(self)->options;
  const std::shared_ptr<const Embedder> embedder = options.embedder;
  if (r.text && !r.vector_query && embedder) {
    auto embedded = text_query_vector(*embedder, *r.text);
    if (!embedded) return py_error();
    r.vector_query = VectorQuery{embedder->model, std::move(*embedded)};
  }
  if (r.text && !r.sparse_query && options.lexical)
    r.lexical = LexicalQuery{*r.text, *options.lexical, /*every_analysis=*/true};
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
  r.commit_providers = true;
  r.scope_lanes = true;
  if (bound[kIncludeDeleted]) {
    auto b = bool_arg(bound[kIncludeDeleted], "include_deleted");
    if (!b) return py_error();
    r.include_tombstoned = *b;
  }
  if (bound[kReranker]) {
    auto fn = callable_arg(bound[kReranker], "reranker");
    if (!fn) return py_error();
    r.reranker = std::make_shared<PyReranker>(*fn, failure);
    r.quiet_reranker_fallback = true;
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
  return {};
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
