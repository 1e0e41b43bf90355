// The retrieval result classes: `RetrievedItem` (one packed hit), `RetrievalResult`
// (the hits plus cost counters; len(), indexing, slicing and iter() over its items) and the iterator class
// `RetrievalIter`. All are read-only value classes without a public constructor; every
// attribute read returns a fresh Python value. Their data is plain C++ (the ItemData /
// ResultData below), taken from the core result once, after the retrieval.
//
// RetrievalIter is created on the first iter() of a result (kept in the module state,
// never a module attribute).
//
// Thread rules: everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py_ref.h"
#include "vesk/codec/value.h"
#include "vesk/retrieve/retriever.h"

namespace vesk::py {

struct ItemData {
  std::string node_id;  // canonical UUID text
  std::string ntype;
  std::optional<std::string> summary;
  std::string rendered;
  uint32_t tokens = 0;
  float score = 0.0f;
  // The score each lane gave the hit, by lane tag ascending (one entry per lane).
  std::vector<LaneContribution> lanes;
  Value::Map props;  // the node's properties
  std::optional<float> lexical_share;  // see RetrievedItem::lexical_share
  // Whether the repr shows the start of the summary (items of `search`; the items of
  // `retrieve` show none).
  bool summary_in_repr = false;
};

struct ResultData {
  std::vector<ItemData> items;
  uint32_t tokens_used = 0;
  uint32_t tokens_budget = UINT32_MAX;
  uint32_t dropped = 0;
  uint32_t candidates_seen = 0;
};

// The Python-facing data of a core result; `budget` is the configured token budget
// (4294967295 is reported when none was set). Of the lane contributions, each lane's
// first is kept (the item's `lanes`). `summary_in_repr` sets the items' flag of that name.
ResultData result_data(RetrievalResult core, std::optional<uint32_t> budget,
                       bool summary_in_repr = false);

// Create the RetrievedItem and RetrievalResult classes for `module` (new references;
// nullptr with an exception set on failure).
[[nodiscard]] PyObject* make_retrieved_item_type(PyObject* module);
[[nodiscard]] PyObject* make_retrieval_result_type(PyObject* module);

// A new RetrievalResult of class `type` holding `data`.
[[nodiscard]] PyRef new_retrieval_result(PyTypeObject* type, ResultData data);

// The quoted, escaped form of `text` used by the reprs: between double quotes, with a
// double quote, a backslash and each non-printable character (controls, and the line
// and paragraph separators) written as an escape ("\"", "\\", "\n", "\r", "\t",
// "\u{7f}"). `text` is UTF-8; invalid bytes are escaped as "\x..".
std::string quoted_escaped(std::string_view text);

}  // namespace vesk::py
