// Readers of search()'s structured arguments: the `where` dict, the `sparse` triple and
// the `expand` and `community` settings (a mode name, True, or a dict of known keys,
// each checked against its range), and the ranges real-valued settings must lie in.
// Every error is raised as the argument's TypeError or ValueError, naming the argument.
//
// Thread rules: requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "vesk/codec/value.h"
#include "vesk/retrieve/settings.h"
#include "vesk/retrieve/sparse_index.h"

namespace vesk::py {

// The range a real-valued setting must lie in (NaN never does): [lo, hi] with either
// end open, and hi possibly infinite (then finite values only).
struct Range {
  double lo;
  double hi;
  bool lo_open;
  bool hi_open;
};
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr Range kPositive{0.0, kInf, true, true};     // tolerance
inline constexpr Range kNonNegative{0.0, kInf, false, true};  // rrf_k (ranks start at 1), weights
inline constexpr Range kUnit{0.0, 1.0, false, false};         // decays
inline constexpr Range kOpenUnit{0.0, 1.0, true, true};       // PageRank damping

// Fails with ValueError "argument 'ARG': SETTING must be in RANGE, got VALUE" unless
// `v` lies in `r`.
PyResult<void> check_range(float v, const char* arg, std::string_view setting, const Range& r);

// The float `v` of argument `arg` (f32_arg), checked to lie in `r` as check_range does.
PyResult<float> ranged_f32_arg(PyObject* v, const char* arg, std::string_view setting,
                               const Range& r);

// `obj` when it is callable; TypeError naming the argument otherwise.
PyResult<PyObject*> callable_arg(PyObject* obj, const char* name);

// Every (key, value) of the `where` dict, in the dict's order.
PyResult<std::vector<std::pair<std::string, Value>>> where_from_py(PyObject* obj);

// sparse=(indices, values, vocab_id).
PyResult<SparseEmbedding> sparse_from_py(PyObject* obj);

// expand="hops", "ppr" or a dict of graph settings; their defaults: 1 hop, a frontier of
// 1000, decay 0.5, outgoing edges, 10 nodes added, PageRank's when "ppr" is asked for.
struct Expansion {
  GraphSettings graph;
  bool allow_large_graph = false;
};
PyResult<Expansion> expand_from_py(PyObject* obj);

// community=True/False or a dict of top, members and decay.
PyResult<CommunitySettings> community_from_py(PyObject* obj);

}  // namespace vesk::py
