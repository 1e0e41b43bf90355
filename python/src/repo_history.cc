/*
 * Implements the history methods, plus three helpers the header exports. op_id_arg parses an
 * operation id, operation_at_time_arg maps a time to an operation, and load_pinned loads the
 * repository as of an operation after following the rewritten-operation map. at, diff, revert and
 * conflicts all check their operation ids through load_pinned, so an unknown or compacted id
 * raises the same ValueError in each. The converters in the anonymous namespace build the returned
 * dicts; each returns an empty PyRef, with an exception set, on any failure. Core reads run with
 * the interpreter lock released through without_gil or read_frame.
 */
#include "repo_history.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "handle_options.h"
#include "locked_write.h"
#include "node_args.h"
#include "py_ref.h"
#include "read_frame.h"
#include "record_convert.h"
#include "repo_close.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "time_arg.h"
#include "vesk/objects/load.h"
#include "vesk/repo/compact.h"
#include "vesk/repo/conflicts.h"
#include "vesk/repo/history.h"
#include "vesk/repo/op_map.h"
#include "vesk/repo/revert.h"

namespace vesk::py {

namespace {

RepoCell& cell_of(PyObject* self) { return *repo_cell_of(self); }

}  // namespace

PyResult<Cid> operation_at_time_arg(const ReadonlyRepo& handle, size_t time) {
  // The search starts from the handle's own operation; an empty result means no operation at or
  // before `time` was found in that history.
  auto found =
      without_gil([&] { return operation_at_time(*handle.blockstore(), handle.op_id(), time); });
  if (!found) return py_error();
  if (*found) return **found;
  // The marker is read only when nothing was found, to tell a dropped history from one that never
  // reached that far back. For example, time 100 with a marker whose operation has time 500 gives
  // "compacted: no operation at or before time 100 is kept; the history now starts at <id> (time
  // 500)".
  auto marker = without_gil([&] { return compaction_marker(*handle.blockstore(), handle.op_id()); });
  if (!marker) return py_error();
  if (*marker) {
    set_error(PyExc_ValueError, "compacted: no operation at or before time " +
                                    std::to_string(time) + " is kept; the history now starts at " +
                                    (*marker)->first.to_text() + " (time " +
                                    std::to_string((*marker)->second.time) + ")");
  } else {
    set_error(PyExc_ValueError, "no operation at or before time " + std::to_string(time));
  }
  return py_error();
}

PyResult<Cid> op_id_arg(PyObject* obj, const char* name) {
  auto text = str_arg(obj, name);
  if (!text) return py_error();
  // The message gives both the repr of the input and from_text's reason it failed.
  auto cid = Cid::from_text(*text);
  if (!cid) {
    set_error(PyExc_ValueError, std::string("argument '") + name + "': malformed operation id " +
                                    repr_of(obj) + ": " + cid.error());
    return py_error();
  }
  return *cid;
}

PyResult<ReadonlyRepo> load_pinned(const ReadonlyRepo& handle, const Cid& given) {
  std::optional<Result<Operation>> checked;
  std::optional<Result<ReadonlyRepo>> loaded;
  // op starts as the given id and is replaced by the map's target when rewritten_operation finds
  // one.
  Cid op = given;
  {
    GilRelease unlocked;
    // An operation that a purge or compact replaced is reached through the map the
    // handle's view carries (vesk/repo/op_map.h).
    auto moved = rewritten_operation(*handle.blockstore(), handle.view(), given);
    // A failed or empty map lookup keeps the given id, and the lookup's own error is not reported.
    if (moved && *moved) op = **moved;
    checked.emplace(load_operation(*handle.blockstore(), op));
    // When the map redirected `given` to a compaction marker, no repository is loaded, and the
    // check below turns that into the "compacted" error. A marker named by its own id still loads.
    if (*checked && !(op != given && is_compaction_marker(**checked))) {
      loaded.emplace(ReadonlyRepo::load_at(handle.blockstore(), handle.op_heads(), op));
    }
  }
  if (*checked && !loaded) {
    // The map sent the id to the marker a compaction left in place of what it dropped.
    set_error(PyExc_ValueError, "compacted: operation " + given.to_text() +
                                    " was dropped by a compaction; the history now starts at " +
                                    op.to_text());
    return py_error();
  }
  if (!*checked) {
    const Error& e = checked->error();
    // Only a NotFound for this very block means an unknown operation; a NotFound for any other
    // block falls through to raise_error.
    if (e.is(StoreCode::kNotFound) && e.cid() == op) {
      set_error(PyExc_ValueError, "unknown operation: " + op.to_text());
    } else if (e.kind() == ErrorKind::kCodec) {
      set_error(PyExc_ValueError, "not an operation: " + op.to_text() + " (" + e.text() + ")");
    } else {
      raise_error(e);
    }
    return py_error();
  }
  // Reached only when the operation loaded and the marker case did not apply, so `loaded` has been
  // set.
  if (!*loaded) {
    raise_error(loaded->error());
    return py_error();
  }
  return std::move(**loaded);
}

namespace {

// Sets dict[key] = value; false (an exception set) when value is empty or setting fails.
bool put(PyObject* dict, const char* key, PyRef value) {
  // value is consumed either way; an empty value means its converter has already set the
  // exception.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef optional_text(const std::optional<std::string>& text) {
  return text ? text_to_py(*text) : PyRef::borrow(Py_None);
}

PyRef u64_to_py(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

// Each id (operation or node) as its text.
PyRef cid_text_list(std::span<const Cid> cids) {
  return list_to_py(cids, [](const Cid& cid) { return text_to_py(cid.to_text()); });
}
PyRef id_text_list(std::span<const StableId> ids) {
  return list_to_py(ids, [](const StableId& id) { return text_to_py(id.to_text()); });
}

// Keys are put in a fixed order. The first failed put returns an empty PyRef, and the partly
// filled dict is released with `dict`.
PyRef log_entry_to_py(const LogEntry& e) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  const Operation& op = e.operation;
  std::optional<std::string> head;
  if (e.head_commit) head = e.head_commit->to_text();
  if (!put(dict.get(), "op_id", text_to_py(e.op_id.to_text())) ||
      !put(dict.get(), "parents", cid_text_list(op.parents)) ||
      !put(dict.get(), "time", u64_to_py(op.time)) ||
      !put(dict.get(), "author", text_to_py(op.author)) ||
      !put(dict.get(), "description", text_to_py(op.description)) ||
      !put(dict.get(), "head_commit", optional_text(head)) ||
      !put(dict.get(), "message", optional_text(e.message))) {
    return PyRef();
  }
  return dict;
}

const char* conflict_kind_name(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::kNode:
      return "node";
    case ConflictKind::kEdge:
      return "edge";
    case ConflictKind::kEmbedding:
      return "embedding";
  }
  // Reached only for a value outside the enum's named cases.
  return "?";
}

PyRef conflict_value_to_py(const ConflictValue& value) {
  if (const auto* record = std::get_if<NodeRecord>(&value)) return record_to_py(*record);
  if (const auto* edge = std::get_if<Edge>(&value)) return edge_to_py(*edge);
  if (const auto* vector = std::get_if<std::vector<float>>(&value))
    return float_list_to_py(*vector);
  // A value holding none of the three types, as a removal does, becomes None.
  return PyRef::borrow(Py_None);
}

PyRef conflict_to_py(const RecordedConflict& c) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  // The candidates are converted first, so a failure in any of them returns before the dict gets a
  // key.
  PyRef candidates = PyRef::steal(PyList_New(0));
  if (!candidates) return PyRef();
  for (const ConflictValue& v : c.candidates) {
    PyRef item = conflict_value_to_py(v);
    if (!item || PyList_Append(candidates.get(), item.get()) < 0) return PyRef();
  }
  if (!put(dict.get(), "op_id", text_to_py(c.op_id.to_text())) ||
      !put(dict.get(), "kind", text_to_py(conflict_kind_name(c.kind))) ||
      !put(dict.get(), "id", c.id ? text_to_py(c.id->to_text()) : PyRef::borrow(Py_None)) ||
      (c.kind == ConflictKind::kEmbedding && !put(dict.get(), "model", text_to_py(c.model))) ||
      !put(dict.get(), "chosen", conflict_value_to_py(c.chosen)) ||
      !put(dict.get(), "candidates", std::move(candidates))) {
    return PyRef();
  }
  return dict;
}

PyRef changes_to_py(const MapChanges& c) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  if (!put(dict.get(), "added", id_text_list(c.added)) ||
      !put(dict.get(), "removed", id_text_list(c.removed)) ||
      !put(dict.get(), "changed", id_text_list(c.changed))) {
    return PyRef();
  }
  return dict;
}

const char* event_name(NodeEvent e) {
  switch (e) {
    case NodeEvent::kAdd:
      return "add";
    case NodeEvent::kUpdate:
      return "update";
    case NodeEvent::kDelete:
      return "delete";
    case NodeEvent::kPurge:
      return "purge";
  }
  return "?";
}

PyRef version_to_py(const NodeVersion& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  if (!put(dict.get(), "op_id", text_to_py(v.op_id.to_text())) ||
      !put(dict.get(), "time", u64_to_py(v.time)) ||
      !put(dict.get(), "author", text_to_py(v.author)) ||
      !put(dict.get(), "message", text_to_py(v.message)) ||
      !put(dict.get(), "event", text_to_py(event_name(v.event))) ||
      !put(dict.get(), "node", v.node ? node_row_to_py(*v.node) : PyRef::borrow(Py_None))) {
    return PyRef();
  }
  // Only a purge has a reason; the other events keep their keys.
  if (v.event == NodeEvent::kPurge &&
      !put(dict.get(), "reason", v.reason ? text_to_py(*v.reason) : PyRef::borrow(Py_None))) {
    return PyRef();
  }
  return dict;
}

}  // namespace

PyObject* repo_log(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kLog>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_limit] = *bound;
    auto limit = opt_arg(py_limit, "limit", usize_arg);
    if (!limit) return nullptr;
    // The optional limit goes to operation_log as given; None passes an empty optional.
    auto log = read_frame(cell_of(self), [&](const ReadonlyRepo& handle) {
      return operation_log(*handle.blockstore(), handle.op_id(), *limit);
    });
    if (!log) return nullptr;
    return list_to_py(*log, log_entry_to_py).release();
  });
}

PyObject* repo_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kAt>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_op_id, py_time] = *bound;
    // Giving both is a TypeError raised before either is parsed.
    if (py_op_id != nullptr && py_time != nullptr) {
      set_error(PyExc_TypeError, "at() takes op_id or time, not both");
      return nullptr;
    }
    std::optional<Cid> op;
    if (py_op_id != nullptr) {
      auto parsed = op_id_arg(py_op_id, "op_id");
      if (!parsed) return nullptr;
      op = *parsed;
    }
    auto time = opt_arg(py_time, "time", time_arg);
    if (!time) return nullptr;

    // The snapshot is taken only after every argument has been checked.
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    if (*time) {
      auto found = operation_at_time_arg(*handle, **time);
      if (!found) return nullptr;
      op = *found;
    }
    // With neither op_id nor time, the handle's own operation is pinned, which gives a frozen copy
    // of the current state.
    if (!op) op = handle->op_id();
    auto pinned = load_pinned(*handle, *op);
    if (!pinned) return nullptr;
    // The options are copied from this Repo's cell and marked pinned, which makes the new handle's
    // writes raise.
    HandleOptions options = cell_of(self).options;
    options.pinned = true;
    // The pinned handle shares both caches: their entries are keyed by content.
    PyRef made = wrap_repo(Py_TYPE(self), std::move(*pinned), std::move(options),
                           cell_of(self).vector_cache, cell_of(self).chunks);
    // The new cell is linked to this one only when wrapping succeeded; per close's docstring,
    // closing this Repo then also closes the handle at() made.
    if (made) adopt_pinned(cell_of(self), repo_cell_of(made.get()));
    return made.release();
  });
}

PyObject* repo_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kDiff>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_from_op, py_to_op] = *bound;
    auto from_op = op_id_arg(py_from_op, "from_op");
    if (!from_op) return nullptr;
    std::optional<Cid> to_op;
    if (py_to_op != nullptr) {
      auto parsed = op_id_arg(py_to_op, "to_op");
      if (!parsed) return nullptr;
      to_op = *parsed;
    }
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    auto from = load_pinned(*handle, *from_op);
    if (!from) return nullptr;
    // Without to_op, the diff ends at the snapshot itself, the current operation.
    std::optional<ReadonlyRepo> to = *handle;
    if (to_op) {
      auto loaded = load_pinned(*handle, *to_op);
      if (!loaded) return nullptr;
      to = std::move(*loaded);
    }
    // Through the repository's chunk cache: an agent diffing recent operations again and
    // again decodes the chunks near the changes once.
    prolly::SharedChunkCache* chunks = cell_of(self).chunks.get();
    // Either head commit may be absent, as for an operation before the first commit; the pointers
    // go to diff_commits as they are.
    auto diff = without_gil([&] {
      return diff_commits(*handle->blockstore(), from->head_commit().get(),
                          to->head_commit().get(), chunks);
    });
    if (!diff) return nullptr;
    PyRef dict = changes_to_py(diff->nodes);
    // Node changes form the top-level dict, and the edge changes are nested under "edges".
    if (!dict || !put(dict.get(), "edges", changes_to_py(diff->edges))) return nullptr;
    return dict.release();
  });
}

PyObject* repo_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kHistory>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_node_id, py_limit] = *bound;
    auto id = id_arg(py_node_id, "node_id");
    if (!id) return nullptr;
    auto limit = opt_arg(py_limit, "limit", usize_arg);
    if (!limit) return nullptr;
    auto versions = read_frame(cell_of(self), [&](const ReadonlyRepo& handle) {
      return node_history(*handle.blockstore(), handle.op_id(), *id, *limit);
    });
    if (!versions) return nullptr;
    return list_to_py(*versions, version_to_py).release();
  });
}

PyObject* repo_revert(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kRevert>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_op_id] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    auto message = str_arg(py_message, "message");
    if (!message) return nullptr;
    auto op = op_id_arg(py_op_id, "op_id");
    if (!op) return nullptr;
    // The target must be an operation of this repository: checked on a copy first, so
    // the error is the same ValueError as at() gives.
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    // This check runs before load_pinned, so a pinned Repo gets the pinned error rather than a
    // ValueError about op.
    if (cell_of(self).options.pinned) {
      raise_pinned(handle->op_id());
      return nullptr;
    }
    // The loaded repository is discarded; only whether the load succeeded matters.
    if (!load_pinned(*handle, *op)) return nullptr;

    const CommitOptions options = write_options(std::move(*author), std::move(*message));
    // revert_to works on the handle that is current under the cell lock, which may be newer than
    // the snapshot that checked op.
    auto outcome = write_handle(cell_of(self), [&](const ReadonlyRepo& current) {
      return revert_to(current, *op, options);
    });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(outcome.value->to_text()).release();
  });
}

}  // namespace vesk::py

namespace vesk::py {

PyObject* repo_conflicts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kConflicts>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_since] = *bound;
    std::optional<Cid> since;
    // None and not given both mean every recorded merge.
    if (py_since != nullptr && py_since != Py_None) {
      auto parsed = op_id_arg(py_since, "since");
      if (!parsed) return nullptr;
      since = *parsed;
    }
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    // `since` must name an operation of this repository, as for at() and diff().
    if (since && !load_pinned(*handle, *since)) return nullptr;
    // recorded_conflicts gets `since` as given, not the id load_pinned may have mapped it to.
    auto conflicts = without_gil(
        [&] { return recorded_conflicts(*handle->blockstore(), handle->op_id(), since); });
    if (!conflicts) return nullptr;
    return list_to_py(*conflicts, conflict_to_py).release();
  });
}

}  // namespace vesk::py
