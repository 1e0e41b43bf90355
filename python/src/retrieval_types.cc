/*
 * Defines three Python classes for retrieval output. RetrievedItem boxes its own copy of an
 * ItemData; RetrievalResult boxes a shared, read-only ResultData; RetrievalIter walks a result's
 * items through that same shared pointer. result_data turns a core RetrievalResult into ResultData
 * by moving text and props out of each hit, and new_retrieval_result wraps it. Every route to an
 * item (items, indexing, slicing, iterating) builds a new RetrievedItem from the stored data, so
 * two accesses return distinct objects. The iterator class is created on the first iteration and
 * kept in the module state; quoted_escaped supplies the escaped strings of the item repr.
 */
#include "retrieval_types.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "boxed.h"
#include "convert.h"
#include "errors.h"
#include "module_state.h"

namespace vesk::py {
namespace {

// ---- docstrings

constexpr const char kItemDoc[] = "One packed retrieval hit. All fields are plain Python types.";
constexpr const char kResultDoc[] = "A complete retrieval result plus cost metadata.";

constexpr const char kNodeIdDoc[] = "Stable node identity as a canonical UUID string.";
constexpr const char kNtypeDoc[] =
    "The node's type label (e.g. `\"Memory\"`, `\"Person\"`, `\"Document\"`).";
constexpr const char kSummaryDoc[] = "The node's short LLM-facing summary, if set.";
constexpr const char kRenderedDoc[] =
    "Canonical text rendering used for token-budget packing. Safe to\n"
    "forward into an LLM prompt verbatim.";
constexpr const char kTokensDoc[] =
    "Estimated tokens consumed by `rendered` under the retriever's\n"
    "`TokenEstimator` (defaults to the char-heuristic).";
constexpr const char kScoreDoc[] =
    "Composite RRF score (or the single-ranker native score when only\n"
    "one ranker is configured).";

constexpr const char kLanesDoc[] =
    "Why the item ranked: a new dict from lane name (\"vector\", \"sparse\",\n"
    "\"graph\", \"rerank\") to the score that lane gave it.";

constexpr const char kPropsDoc[] =
    "The node's properties: a new dict (values that have a Python form).";
constexpr const char kLexicalShareDoc[] =
    "With a lexical query (a text search on a handle with a lexical lane): the\n"
    "share of the query's words, weighted by their rarity (BM25's inverse\n"
    "document frequency), that the node holds, from 0 to 1; None otherwise.";
constexpr const char kCreatedAtDoc[] =
    "When the node was created (microseconds since the epoch, as `log()`\n"
    "times), as stamped by handles from `Repo.open`; None when not stamped.";
constexpr const char kUpdatedAtDoc[] =
    "When the node was last updated (microseconds since the epoch), as\n"
    "stamped by handles from `Repo.open`; None when never updated.";

constexpr const char kItemsDoc[] = "Items that fit inside the token budget, in RRF-rank order.";
constexpr const char kTokensUsedDoc[] = "Total estimated tokens consumed by `items`.";
// The value quoted here is the UINT32_MAX that result_data stores when no budget is given.
constexpr const char kTokensBudgetDoc[] =
    "Budget the caller configured (4294967295, the largest unsigned 32-bit\n"
    "value, when no budget was set).";
constexpr const char kDroppedDoc[] =
    "Ranked candidates that did NOT fit inside the remaining budget.\n"
    "Non-zero means the budget was tight.";
constexpr const char kCandidatesSeenDoc[] =
    "Total distinct candidates after ranker fusion + filtering,\n"
    "before budget packing.";

// ---- payloads

struct ItemPayload {
  // Held by value: each RetrievedItem owns a copy made in new_item.
  ItemData item;
};

struct ResultPayload {
  // Shared with every iterator over this result, so iterating copies no items.
  std::shared_ptr<const ResultData> data;
};

// Iterates over the result's items, which it shares (they never change).
struct IterPayload {
  std::shared_ptr<const ResultData> data;
  // Index of the next item to yield. It only grows, and iteration stops once it reaches the size.
  size_t next = 0;
};

// Both accessors assume `self` is an instance of the matching boxed class.
const ItemData& item_of(PyObject* self) { return payload_of<ItemPayload>(self).item; }
const ResultData& result_of(PyObject* self) { return *payload_of<ResultPayload>(self).data; }

// A new RetrievedItem (of the class kept in the module state of `owner`'s class).
PyRef new_item(PyObject* owner, const ItemData& item) {
  // The owner may be an item, a result or an iterator. All of them are made from the module whose
  // state holds the item class.
  ModuleState* state = state_of(owner);
  if (state == nullptr) return PyRef();
  PyTypeObject* type = state_type(state->retrieved_item_type);
  if (type == nullptr) return PyRef();
  // The ItemData is copied into the new payload; the source stays in its result.
  return new_boxed(type, ItemPayload{item});
}

// unsigned long long holds every uint32 value, so no value is turned negative or cut.
PyObject* u32_to_py(uint32_t v) { return PyLong_FromUnsignedLongLong(v); }

// ---- RetrievedItem

PyObject* item_node_id(PyObject* self, void*) {
  return guarded([&] { return text_to_py(item_of(self).node_id).release(); });
}
PyObject* item_ntype(PyObject* self, void*) {
  return guarded([&] { return text_to_py(item_of(self).ntype).release(); });
}
PyObject* item_summary(PyObject* self, void*) {
  return guarded([&] {
    const auto& summary = item_of(self).summary;
    // None stands for an unset summary; an empty string stays an empty string.
    return summary ? text_to_py(*summary).release() : PyRef::borrow(Py_None).release();
  });
}
PyObject* item_rendered(PyObject* self, void*) {
  return guarded([&] { return text_to_py(item_of(self).rendered).release(); });
}
PyObject* item_tokens(PyObject* self, void*) {
  return guarded([&] { return u32_to_py(item_of(self).tokens); });
}
PyObject* item_score(PyObject* self, void*) {
  // The float score is widened to double for the Python float.
  return guarded([&] { return PyFloat_FromDouble(double(item_of(self).score)); });
}

// Lane names by tag, as the `lanes` dict shows them.
const char* lane_name(uint8_t lane) {
  // A tag outside the four named ones maps to "other", so several such lanes end up sharing that
  // one dict key.
  switch (lane) {
    case kLaneVector: return "vector";
    case kLaneSparse: return "sparse";
    case kLaneGraph: return "graph";
    case kLaneReranker: return "rerank";
  }
  return "other";
}

// PyDict_SetItemString overwrites an existing key. Example: contributions vector 0.4, graph 0.2,
// vector 0.1 give {"vector": 0.1, "graph": 0.2}.
PyObject* item_lanes(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const LaneContribution& c : item_of(self).lanes) {
      PyRef score = PyRef::steal(PyFloat_FromDouble(double(c.score)));
      if (!score || PyDict_SetItemString(dict.get(), lane_name(c.lane), score.get()) < 0)
        return nullptr;
    }
    return dict.release();
  });
}

PyObject* item_props(PyObject* self, void*) {
  return guarded([&] { return prop_map_to_py(item_of(self).props).release(); });
}

// The integer property `key` of the item's node, or None.
PyObject* item_time(PyObject* self, const char* key) {
  // Returns None when the key is missing, when its value is not an int, or when the value has no
  // Python form.
  const Value::Map& props = item_of(self).props;
  auto it = props.find(key);
  if (it == props.end() || it->second.kind() != Value::Kind::kInt || !has_py_form(it->second))
    return PyRef::borrow(Py_None).release();
  return value_to_py(it->second).release();
}
PyObject* item_lexical_share(PyObject* self, void*) {
  return guarded([&] {
    // None when the hit carries no share; 0.0 is a real share.
    const std::optional<float>& share = item_of(self).lexical_share;
    return share ? PyFloat_FromDouble(double(*share)) : PyRef::borrow(Py_None).release();
  });
}
PyObject* item_created_at(PyObject* self, void*) {
  // Both timestamps are read from reserved property keys of the node, not from separate fields.
  return guarded([&] { return item_time(self, "vesk:created_at"); });
}
PyObject* item_updated_at(PyObject* self, void*) {
  return guarded([&] { return item_time(self, "vesk:updated_at"); });
}

// The first `kReprSummaryChars` code points of the summary, "..." marking a cut.
constexpr size_t kReprSummaryChars = 60;
// Counts code points by skipping UTF-8 continuation bytes. Example: 61 ASCII characters keep 60
// and add "..."; exactly 60 characters keep all of them with no "...", since i then equals the
// size.
std::string summary_start(const std::string& summary) {
  size_t i = 0, chars = 0;
  while (i < summary.size() && chars < kReprSummaryChars) {
    // Steps past the lead byte, then past the continuation bytes that follow it, so one code point
    // counts as one character.
    ++i;
    while (i < summary.size() && (uint8_t(summary[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  // The cut is made before quoting, so the "..." lands outside the closing quote.
  return i < summary.size() ? quoted_escaped(summary.substr(0, i)) + "..."
                            : quoted_escaped(summary);
}

PyObject* item_repr(PyObject* self) {
  return guarded([&] {
    const ItemData& item = item_of(self);
    char score[64];
    // The score is printed with four decimal places; 64 bytes is ample for a double in this
    // format.
    std::snprintf(score, sizeof score, "%.4f", double(item.score));
    std::string shown;
    // Whether the summary appears is fixed per item when result_data runs, not per call.
    if (item.summary_in_repr)
      shown = ", summary=" + (item.summary ? summary_start(*item.summary) : "None");
    std::string text = "RetrievedItem(node_id=" + quoted_escaped(item.node_id) +
                       ", ntype=" + quoted_escaped(item.ntype) + shown +
                       ", tokens=" + std::to_string(item.tokens) + ", score=" + score + ")";
    return text_to_py(text).release();
  });
}

// Every entry has a null setter, so all attributes are read-only.
PyGetSetDef kItemGetSet[] = {
    {"node_id", item_node_id, nullptr, kNodeIdDoc, nullptr},
    {"ntype", item_ntype, nullptr, kNtypeDoc, nullptr},
    {"summary", item_summary, nullptr, kSummaryDoc, nullptr},
    {"rendered", item_rendered, nullptr, kRenderedDoc, nullptr},
    {"tokens", item_tokens, nullptr, kTokensDoc, nullptr},
    {"score", item_score, nullptr, kScoreDoc, nullptr},
    {"lanes", item_lanes, nullptr, kLanesDoc, nullptr},
    {"props", item_props, nullptr, kPropsDoc, nullptr},
    {"created_at", item_created_at, nullptr, kCreatedAtDoc, nullptr},
    {"lexical_share", item_lexical_share, nullptr, kLexicalShareDoc, nullptr},
    {"updated_at", item_updated_at, nullptr, kUpdatedAtDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kItemSlots[] = {
    {Py_tp_doc, const_cast<char*>(kItemDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ItemPayload>)},
    {Py_tp_getset, kItemGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(item_repr)},
    {0, nullptr},
};

// The type is immutable and cannot be instantiated from Python; instances come only from new_item.
PyType_Spec kItemSpec = {
    .name = "pyvesk.RetrievedItem",
    .basicsize = int(sizeof(Boxed<ItemPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kItemSlots,
};

// ---- RetrievalIter

PyObject* iter_self(PyObject* self) { return PyRef::borrow(self).release(); }

PyObject* iter_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    IterPayload& it = payload_of<IterPayload>(self);
    // Exhausted: null without an exception set is how an iterator says so.
    if (it.next >= it.data->items.size()) return nullptr;
    // The item is built from the shared data, and the index then moves past it.
    return new_item(self, it.data->items[it.next++]).release();
  });
}

PyType_Slot kIterSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<IterPayload>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec kIterSpec = {
    .name = "pyvesk.RetrievalIter",
    .basicsize = int(sizeof(Boxed<IterPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kIterSlots,
};

// The RetrievalIter class of the module that made `result`'s class, created on first
// use.
PyTypeObject* iter_type_for(PyObject* result) {
  // The class is looked up through the state of the module that made `result`'s class.
  ModuleState* state = state_of(result);
  if (state == nullptr) return nullptr;
  // The class is created once per module state; later calls reuse the stored one.
  if (state->retrieval_iter_type == nullptr) {
    PyObject* module = PyType_GetModule(Py_TYPE(result));
    if (module == nullptr) return nullptr;
    // The stored reference is kept in the module state and reused from then on.
    state->retrieval_iter_type = PyType_FromModuleAndSpec(module, &kIterSpec, nullptr);
    if (state->retrieval_iter_type == nullptr) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(state->retrieval_iter_type);
}

// ---- RetrievalResult

PyObject* result_items(PyObject* self, void*) {
  // Each access builds a new list with new items.
  return guarded([&]() -> PyObject* {
    const ResultData& data = result_of(self);
    // The list is created at full size and filled slot by slot. If building an item fails, the
    // partly filled list is dropped.
    PyRef list = PyRef::steal(PyList_New(Py_ssize_t(data.items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < data.items.size(); ++i) {
      PyRef item = new_item(self, data.items[i]);
      if (!item) return nullptr;
      PyList_SetItem(list.get(), Py_ssize_t(i), item.release());  // steals the reference
    }
    return list.release();
  });
}
PyObject* result_tokens_used(PyObject* self, void*) {
  return guarded([&] { return u32_to_py(result_of(self).tokens_used); });
}
PyObject* result_tokens_budget(PyObject* self, void*) {
  return guarded([&] { return u32_to_py(result_of(self).tokens_budget); });
}
PyObject* result_dropped(PyObject* self, void*) {
  return guarded([&] { return u32_to_py(result_of(self).dropped); });
}
PyObject* result_candidates_seen(PyObject* self, void*) {
  return guarded([&] { return u32_to_py(result_of(self).candidates_seen); });
}

// Serves both sequence and mapping length, since the same function sits in both slots.
Py_ssize_t result_len(PyObject* self) { return Py_ssize_t(result_of(self).items.size()); }

// result[i] (negative i counts from the end; IndexError outside) and result[a:b:c] (a
// new list of items).
PyObject* result_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    const ResultData& data = result_of(self);
    const auto size = Py_ssize_t(data.items.size());
    if (PySlice_Check(key)) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
      // AdjustIndices clamps start and stop and returns the count. Example: size 5 with [1:10:2]
      // gives start 1, stop 5, count 2, which yields items 1 and 3; [::-1] gives start 4, count 5
      // and walks 4 down to 0.
      const Py_ssize_t count = PySlice_AdjustIndices(size, &start, &stop, step);
      PyRef list = PyRef::steal(PyList_New(count));
      if (!list) return nullptr;
      for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) {
        PyRef item = new_item(self, data.items[size_t(i)]);
        if (!item) return nullptr;
        PyList_SetItem(list.get(), k, item.release());  // steals the reference
      }
      return list.release();
    }
    // With IndexError as the overflow exception, an integer too large for Py_ssize_t raises
    // IndexError. A key that is not an integer raises TypeError, which is then replaced by a
    // message naming the key's type.
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        set_error(PyExc_TypeError, std::string("RetrievalResult indices must be integers or "
                                               "slices, not ") + type_name_of(key));
      }
      return nullptr;
    }
    // Example: with size 3, -1 becomes 2, while -4 becomes -1 and raises IndexError.
    if (i < 0) i += size;
    if (i < 0 || i >= size) {
      set_error(PyExc_IndexError, "RetrievalResult index out of range");
      return nullptr;
    }
    return new_item(self, data.items[size_t(i)]).release();
  });
}

// The iterator starts at zero and shares this result's data through the same shared pointer.
PyObject* result_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = iter_type_for(self);
    if (type == nullptr) return nullptr;
    return new_boxed(type, IterPayload{payload_of<ResultPayload>(self).data, 0}).release();
  });
}

// Only the counts are shown, not the items themselves.
PyObject* result_repr(PyObject* self) {
  return guarded([&] {
    const ResultData& data = result_of(self);
    std::string text = "RetrievalResult(items=" + std::to_string(data.items.size()) +
                       ", tokens_used=" + std::to_string(data.tokens_used) +
                       ", tokens_budget=" + std::to_string(data.tokens_budget) +
                       ", dropped=" + std::to_string(data.dropped) +
                       ", candidates_seen=" + std::to_string(data.candidates_seen) + ")";
    return text_to_py(text).release();
  });
}

PyGetSetDef kResultGetSet[] = {
    {"items", result_items, nullptr, kItemsDoc, nullptr},
    {"tokens_used", result_tokens_used, nullptr, kTokensUsedDoc, nullptr},
    {"tokens_budget", result_tokens_budget, nullptr, kTokensBudgetDoc, nullptr},
    {"dropped", result_dropped, nullptr, kDroppedDoc, nullptr},
    {"candidates_seen", result_candidates_seen, nullptr, kCandidatesSeenDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length is set in both the sequence and the mapping slots so that len() works through either
// protocol. The mapping subscript handles integers and slices alike.
PyType_Slot kResultSlots[] = {
    {Py_tp_doc, const_cast<char*>(kResultDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ResultPayload>)},
    {Py_tp_getset, kResultGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(result_iter)},
    {Py_sq_length, reinterpret_cast<void*>(result_len)},
    {Py_mp_length, reinterpret_cast<void*>(result_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(result_subscript)},
    {0, nullptr},
};

// Immutable and not instantiable from Python; instances come from new_retrieval_result.
PyType_Spec kResultSpec = {
    .name = "pyvesk.RetrievalResult",
    .basicsize = int(sizeof(Boxed<ResultPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kResultSlots,
};

// Appends one character (code point `cp`, UTF-8 `bytes`) to `out`, escaped when it is a
// quote, a backslash or non-printable.
void append_escaped(std::string& out, char32_t cp, std::string_view bytes) {
  // Quote, backslash, newline, carriage return and tab get their short escapes first.
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  if (control || cp == 0x2028 || cp == 0x2029) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(cp));
    out += buf;
    return;
  }
  // Every other character is copied as its original UTF-8 bytes.
  out += bytes;
}

}  // namespace

// Decodes UTF-8 by hand. A byte that does not start a well-formed, minimal, non-surrogate sequence
// up to U+10FFFF is written as \xNN, and decoding resumes at the next byte. Example: C3 28 gives
// \xc3 followed by (.
std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = uint8_t(text[i]);
    // The length comes from the lead byte's bit pattern. A stray continuation byte, or a lead byte
    // of F8 or above, gives 0 and is treated as invalid.
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                           : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut short by the end of the text is invalid.
    bool valid = len != 0 && text.size() - i >= len;
    // Keeps only the payload bits of the lead byte; each continuation byte adds six more bits.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = uint8_t(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      // kMin rejects overlong forms. Example: C0 80 decodes to 0, which is below 0x80, so it is
      // invalid.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(b0));
      out += buf;
      ++i;
      continue;
    }
    append_escaped(out, cp, text.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// Moves the strings and props out of `core`, which is taken by value, so the core result is left
// emptied of them.
ResultData result_data(RetrievalResult core, std::optional<uint32_t> budget,
                       bool summary_in_repr) {
  ResultData data;
  data.items.reserve(core.items.size());
  for (RetrievedItem& hit : core.items) {
    ItemData item;
    item.node_id = hit.node.id.to_text();
    item.ntype = std::move(hit.node.ntype);
    item.summary = std::move(hit.node.summary);
    item.rendered = std::move(hit.rendered);
    item.tokens = hit.tokens;
    item.score = hit.score;
    item.props = std::move(hit.node.props);
    item.lexical_share = hit.lexical_share;
    item.summary_in_repr = summary_in_repr;
    // Runs of consecutive contributions from the same lane collapse to their first entry. Example:
    // vector 0.5, vector 0.3, graph 0.2 keep vector 0.5 and graph 0.2.
    for (const LaneContribution& c : hit.contributions)
      if (item.lanes.empty() || item.lanes.back().lane != c.lane) item.lanes.push_back(c);
    data.items.push_back(std::move(item));
  }
  data.tokens_used = core.tokens_used;
  // With no budget given, the stored budget is UINT32_MAX.
  data.tokens_budget = budget.value_or(UINT32_MAX);
  data.dropped = core.dropped;
  data.candidates_seen = core.candidates_seen;
  return data;
}

// Returns a new class reference, or nullptr with an error set, exactly as PyType_FromModuleAndSpec
// gives it.
PyObject* make_retrieved_item_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kItemSpec, nullptr);
}

PyObject* make_retrieval_result_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kResultSpec, nullptr);
}

// The data is moved into one shared, read-only block that the result and its iterators share.
PyRef new_retrieval_result(PyTypeObject* type, ResultData data) {
  return new_boxed(type, ResultPayload{std::make_shared<const ResultData>(std::move(data))});
}

}  // namespace vesk::py
