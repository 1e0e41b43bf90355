/*
 * Parses the Python forms of search's compound settings (`expand`, `community`, `where`, `sparse`)
 * and range-checks its float settings. settings_dict is the shared walker for settings dicts: it
 * checks that the value is a dict, refuses unknown keys, skips None values and hands each other
 * key to a reader that writes into the settings struct. expand_from_py sets its defaults first, so
 * a string mode or a dict naming only some keys keeps the rest. check_range and ranged_f32_arg
 * raise ValueErrors that print the allowed interval through range_text.
 */
#include "search_settings.h"

#include <cmath>
#include <span>

#include "args.h"
#include "convert.h"
#include "node_args.h"
#include "py_ref.h"
#include "search_messages.h"
#include "vesk/retrieve/pagerank.h"

namespace vesk::py {

namespace {

// PageRank's iterations: twenty times the default, enough for a damping up to 0.98 to
// reach the default tolerance, and few enough that the loop (which runs without the
// interpreter lock, so Ctrl-C waits for it) ends soon on any graph the size guard admits.
constexpr uint64_t kMaxPprIterations = 1000;

// Writes a Range in interval notation, with a parenthesis for an open end and a bracket for a
// closed one. Each bound goes through std::to_string, which gives six decimals; trailing zeros and
// then a bare point are dropped, so 0.5 prints as 0.5 and 1.0 as 1. kInf prints as inf. For
// example, an open low end at 0 and a closed high end at 1 give (0, 1].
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

// Reads the keys of a settings dict `obj` (argument `arg`) through `read(key, value)`;
// an unknown key raises ValueError listing the known ones.
template <class Read>
PyResult<void> settings_dict(PyObject* obj, const char* arg,
                             std::span<const char* const> known, Read read) {
  if (!dict_arg(obj, arg)) return py_error();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Walking a copy keeps PyDict_Next valid even if converting a value runs Python code that
  // changes the caller's dict.
  PyRef copy = PyRef::steal(PyDict_Copy(obj));
  if (!copy) return py_error();
  while (PyDict_Next(copy.get(), &pos, &key, &value)) {
    std::string name;
    // A key that is not a str leaves `name` empty, which matches none of the known names, so it is
    // reported as unknown by its repr.
    if (PyUnicode_Check(key)) {
      auto text = text_from_py(key);
      if (!text) return py_error();
      name = std::move(*text);
    }
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) {
      std::string list;
      // Builds the comma-separated list for the message, e.g. "damping, max_iterations,
      // tolerance".
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      set_error(PyExc_ValueError, std::string("argument '") + arg + "': unknown key " +
                                      repr_of(key) + " (known: " + list + ")");
      return py_error();
    }
    // None means "not set": the key is accepted and the default stays.
    if (value == Py_None) continue;
    if (!read(name, value)) return py_error();
  }
  return {};
}

// True gives the default PprParams, and False is refused. A dict may set damping (kOpenUnit
// range), max_iterations (0 to kMaxPprIterations) and tolerance (kPositive range).
PyResult<PprParams> ppr_from_py(PyObject* obj) {
  PprParams p;
  if (PyBool_Check(obj)) {
    if (obj == Py_True) return p;
    set_error(PyExc_ValueError, "argument 'expand': ppr=False; leave ppr out instead");
    return py_error();
  }
  static constexpr const char* kKeys[] = {"damping", "max_iterations", "tolerance"};
  auto done = settings_dict(obj, "expand", kKeys,
                            [&](const std::string& k, PyObject* v) -> PyResult<void> {
                              if (k == "damping") {
                                auto f = ranged_f32_arg(v, "expand", "ppr damping", kOpenUnit);
                                if (!f) return py_error();
                                p.damping = *f;
                              } else if (k == "max_iterations") {
                                auto n = u32_arg(v, "expand");
                                if (!n) return py_error();
                                // Zero is admitted; only values above the cap are refused.
                                if (*n > kMaxPprIterations) {
                                  set_error(PyExc_ValueError,
                                            "argument 'expand': ppr max_iterations must be in "
                                            "0.." + std::to_string(kMaxPprIterations) +
                                                ", got " + std::to_string(*n));
                                  return py_error();
                                }
                                p.max_iterations = *n;
                              } else {
                                auto f = ranged_f32_arg(v, "expand", "ppr tolerance", kPositive);
                                if (!f) return py_error();
                                p.tolerance = *f;
                              }
                              return {};
                            });
  if (!done) return py_error();
  return p;
}

// The keys of an `expand` dict, each with its reader.
PyResult<void> read_count(PyObject* v, uint64_t& out) {
  // Widens the usize_arg result to uint64_t. The hops, max_frontier, max_added and max_neighbors
  // keys all use it.
  auto n = usize_arg(v, "expand");
  if (!n) return py_error();
  out = uint64_t(*n);
  return {};
}

PyResult<void> read_max_neighbors(PyObject* v, Expansion& e) {
  uint64_t n = 0;
  if (!read_count(v, n)) return py_error();
  e.graph.max_neighbors = n;
  return {};
}

PyResult<void> read_decay(PyObject* v, Expansion& e) {
  auto f = ranged_f32_arg(v, "expand", "decay", kUnit);
  if (!f) return py_error();
  e.graph.decay = *f;
  return {};
}

// Matching is exact and case-sensitive; "Out" is refused.
PyResult<void> read_direction(PyObject* v, Expansion& e) {
  auto d = str_arg(v, "expand");
  if (!d) return py_error();
  if (*d == "out") {
    e.graph.direction = EdgeDirection::kOut;
  } else if (*d == "in") {
    e.graph.direction = EdgeDirection::kIn;
  } else if (*d == "both") {
    e.graph.direction = EdgeDirection::kBoth;
  } else {
    set_error(PyExc_ValueError, "argument 'expand': direction must be \"out\", \"in\" "
                                "or \"both\", got " + repr_of(v));
    return py_error();
  }
  return {};
}

PyResult<void> read_etypes(PyObject* v, Expansion& e) {
  // A str is itself a sequence of str, so it is refused first; otherwise "ab" would become the
  // etypes ["a", "b"].
  if (PyUnicode_Check(v)) {
    raise_argument_type_error("expand", "a list of str for etypes", v);
    return py_error();
  }
  // Any iterable is accepted. The list is a private copy, so its size is fixed during the loop.
  PyRef list = PyRef::steal(PySequence_List(v));
  if (!list) return py_error();
  std::vector<std::string> types;
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    auto t = str_arg(PyList_GetItem(list.get(), i), "expand");
    if (!t) return py_error();
    types.push_back(std::move(*t));
  }
  // The whole list is replaced only after every element passed, so a bad element leaves etypes
  // unchanged.
  e.graph.etypes = std::move(types);
  return {};
}

PyResult<void> read_etype_weights(PyObject* v, Expansion& e) {
  if (!dict_arg(v, "expand")) return py_error();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* weight = nullptr;
  // Each weight must lie in the kNonNegative range. The type name goes into the setting text of
  // the message, e.g. etype_weights['cites'].
  while (PyDict_Next(v, &pos, &key, &weight)) {
    auto t = str_arg(key, "expand");
    if (!t) return py_error();
    auto w = ranged_f32_arg(weight, "expand", "etype_weights['" + *t + "']", kNonNegative);
    if (!w) return py_error();
    e.graph.etype_weights[std::move(*t)] = *w;
  }
  return {};
}

PyResult<void> read_ppr(PyObject* v, Expansion& e) {
  auto p = ppr_from_py(v);
  if (!p) return py_error();
  e.graph.ppr = *p;
  return {};
}

PyResult<void> read_allow_large_graph(PyObject* v, Expansion& e) {
  auto b = bool_arg(v, "expand");
  if (!b) return py_error();
  e.allow_large_graph = *b;
  return {};
}

// Maps each `expand` dict key to its reader. expand_from_py builds its known-key list and its
// dispatch from this table, so a new key needs only a row here.
struct ExpandKey {
  const char* name;
  PyResult<void> (*read)(PyObject*, Expansion&);
};

constexpr ExpandKey kExpandKeys[] = {
    {"hops", [](PyObject* v, Expansion& e) { return read_count(v, e.graph.hops); }},
    {"max_frontier", [](PyObject* v, Expansion& e) { return read_count(v, e.graph.max_frontier); }},
    {"decay", read_decay},
    {"direction", read_direction},
    {"etypes", read_etypes},
    {"etype_weights", read_etype_weights},
    {"max_neighbors", read_max_neighbors},
    {"max_added", [](PyObject* v, Expansion& e) { return read_count(v, e.graph.max_added); }},
    {"ppr", read_ppr},
    {"allow_large_graph", read_allow_large_graph},
};

}  // namespace

// The defaults (hops 1, max_frontier 1000, decay 0.5, direction out, max_added 10) are set before
// parsing. The string "hops" therefore yields exactly these, "ppr" adds the default PprParams, and
// a dict overrides only the keys it names.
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
      g.ppr = PprParams{};
      return e;
    }
    set_error(PyExc_ValueError, "argument 'expand': expected \"hops\", \"ppr\" or a dict, got " +
                                    repr_of(obj));
    return py_error();
  }
  std::vector<const char*> known;
  for (const ExpandKey& key : kExpandKeys) known.push_back(key.name);
  auto done = settings_dict(obj, "expand", known, [&](const std::string& k, PyObject* v) {
    for (const ExpandKey& key : kExpandKeys)
      if (k == key.name) return key.read(v, e);
    return PyResult<void>();  // settings_dict admits only the known keys
  });
  if (!done) return py_error();
  return e;
}

// NaN and infinities are refused whatever the range, even when its high end is kInf. The value is
// shown through a Python float, so a float32 1.1 reads as 1.100000023841858 in the message.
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

PyResult<float> ranged_f32_arg(PyObject* v, const char* arg, std::string_view setting,
                               const Range& r) {
  auto f = f32_arg(v, arg);
  if (!f) return py_error();
  if (!check_range(*f, arg, setting, r)) return py_error();
  return *f;
}

// Returns the object borrowed, without taking a new reference.
PyResult<PyObject*> callable_arg(PyObject* obj, const char* name) {
  if (!PyCallable_Check(obj)) {
    raise_argument_type_error(name, "a callable", obj);
    return py_error();
  }
  return obj;
}


// Keys must be str (TypeError otherwise). Values go through check_where_value and then
// prop_value_from_py, and pairs keep the dict's insertion order.
PyResult<std::vector<std::pair<std::string, Value>>> where_from_py(PyObject* obj) {
  std::vector<std::pair<std::string, Value>> out;
  if (!dict_arg(obj, "where")) return py_error();
  // PyDict_Items takes a snapshot list, so the loop reads fixed pairs.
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


// Accepts any non-str sequence of exactly three parts: indices (each a u32), values (a float
// vector) and vocab_id (a str). Any other shape raises a TypeError naming the type.
PyResult<SparseEmbedding> sparse_from_py(PyObject* obj) {
  PyRef parts = PyRef::steal(PySequence_Check(obj) && !PyUnicode_Check(obj)
                                 ? PySequence_List(obj) : nullptr);
  if (!parts || PyList_Size(parts.get()) != 3) {
    // Clears a failure of PySequence_List so the message below replaces it; when the size alone
    // was wrong, nothing is pending.
    PyErr_Clear();
    set_error(PyExc_TypeError, "argument 'sparse': expected (indices, values, vocab_id), got " +
                                   type_name_of(obj));
    return py_error();
  }
  SparseEmbedding out;
  PyRef indices = PyRef::steal(PySequence_List(PyList_GetItem(parts.get(), 0)));
  if (!indices) {
    // Hands the pending conversion error to reraise_for_argument with the "indices: " prefix.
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
  // The lengths are compared only after every part converted, so a type error in any part is
  // reported first. For example, 3 indices with 2 values gives "3 indices but 2 values".
  if (out.indices.size() != out.values.size()) {
    set_error(PyExc_ValueError, "argument 'sparse': " + std::to_string(out.indices.size()) +
                                    " indices but " + std::to_string(out.values.size()) +
                                    " values");
    return py_error();
  }
  return out;
}

// Enabled by default. A bool sets the flag directly, so False gives disabled settings, whereas ppr
// refuses False. A dict may set top, members and decay.
PyResult<CommunitySettings> community_from_py(PyObject* obj) {
  CommunitySettings c;
  c.community_enabled = true;
  if (PyBool_Check(obj)) {
    c.community_enabled = obj == Py_True;
    return c;
  }
  static constexpr const char* kKeys[] = {"top", "members", "decay"};
  auto done = settings_dict(obj, "community", kKeys,
                            [&](const std::string& k, PyObject* v) -> PyResult<void> {
                              if (k == "decay") {
                                auto f = ranged_f32_arg(v, "community", "decay", kUnit);
                                if (!f) return py_error();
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


}  // namespace vesk::py
