/*
 * Binds the arguments of the graph methods from their declarations in repo_methods.h and converts
 * them to core types. Reads hand the core call to read_frame and edge writes hand it to write;
 * results become Python objects only after the frame returns. get, get_many and nodes pass the
 * cell's shared chunk cache to the core, while edges and neighbors do not. Each function runs
 * inside guarded and returns nullptr, with a Python exception set, on any failure.
 */
#include "repo_graph.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "gil.h"
#include "locked_write.h"
#include "node_args.h"
#include "record_convert.h"
#include "read_frame.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "vesk/retrieve/scoped_nodes.h"

namespace vesk::py {

namespace {

// The direction argument; not given is "out".
PyResult<EdgeDirection> direction_arg(PyObject* obj) {
  auto text = opt_str_arg(obj, "direction");
  if (!text) return py_error();
  // An empty optional (argument not given) and "out" both give kOut. The match is exact, so "Out"
  // or "OUT" falls through to the ValueError below.
  if (!*text || **text == "out") return EdgeDirection::kOut;
  if (**text == "in") return EdgeDirection::kIn;
  if (**text == "both") return EdgeDirection::kBoth;
  set_error(PyExc_ValueError,
            "argument 'direction': expected \"out\", \"in\" or \"both\", got " + repr_of(obj));
  return py_error();
}

// The `where` dict as (name, value) pairs in the dict's order.
PyResult<std::vector<std::pair<std::string, Value>>> where_arg(PyObject* obj) {
  auto map = prop_map_from_py(obj, "where");
  if (!map) return py_error();
  std::vector<std::pair<std::string, Value>> out;
  // The map is not used again, so each value is moved into the pairs rather than copied.
  for (auto& [name, value] : *map) out.emplace_back(name, std::move(value));
  return out;
}

// The ids of the iterable `obj` (argument `name`): each a str holding a UUID.
PyResult<std::vector<StableId>> ids_arg(PyObject* obj, const char* name) {
  // A str or bytes is itself iterable and would yield one character or byte per item, so it is
  // rejected up front with the same TypeError as a non-iterable.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    set_error(PyExc_TypeError, std::string("argument '") + name +
                                   "': expected an iterable of str, got " + type_name_of(obj));
    return py_error();
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) {
    // PyObject_GetIter's own TypeError is dropped and replaced by one that names the argument.
    PyErr_Clear();
    set_error(PyExc_TypeError, std::string("argument '") + name +
                                   "': expected an iterable of str, got " + type_name_of(obj));
    return py_error();
  }
  std::vector<StableId> out;
  // PyIter_Next returns null both at the end and on an error, so the loop stops either way. An
  // item id_arg rejects stops the loop at once with id_arg's error.
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto id = id_arg(item.get(), name);
    if (!id) return py_error();
    out.push_back(*id);
  }
  // Tells an iterator that raised from one that simply ran out.
  if (PyErr_Occurred()) return py_error();
  return out;
}

}  // namespace

PyObject* repo_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kGet>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_id] = *bound;
    auto id = id_arg(py_id, "id");
    if (!id) return nullptr;
    // The cache pointer is fetched before read_frame, so the lambda needs only the core repository
    // and that pointer. The single id is passed as a one-element span over the local optional's
    // value.
    prolly::SharedChunkCache* chunks = repo_cell_of(self)->chunks.get();
    auto got = read_frame(*repo_cell_of(self), [&](const ReadonlyRepo& repo) {
      return get_node_records(repo, std::span<const StableId>(&*id, 1), chunks);
    });
    if (!got) return nullptr;
    // get_node_records gives one optional per id; an empty one (no node with that id) becomes
    // None.
    if (!(*got)[0]) return PyRef::borrow(Py_None).release();
    return record_to_py(*(*got)[0]).release();
  });
}

PyObject* repo_get_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kGetMany>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_ids] = *bound;
    auto ids = ids_arg(py_ids, "ids");
    if (!ids) return nullptr;
    prolly::SharedChunkCache* chunks = repo_cell_of(self)->chunks.get();
    auto got = read_frame(*repo_cell_of(self), [&](const ReadonlyRepo& repo) {
      return get_node_records(repo, *ids, chunks);
    });
    if (!got) return nullptr;
    // Each position of the list answers the id at the same position of `ids`, with None where the
    // node is absent.
    return list_to_py(*got, [](const std::optional<NodeRecord>& r) {
             return r ? record_to_py(*r) : PyRef::borrow(Py_None);
           })
        .release();
  });
}

PyObject* repo_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kNodes>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_ntype, py_where, py_limit] = *bound;
    NodeFilter filter;
    auto ntype = opt_str_arg(py_ntype, "ntype");
    if (!ntype) return nullptr;
    // ntype is always set; an empty optional means no type filter.
    filter.ntype = std::move(*ntype);
    // where is only applied when given; an omitted parameter reaches here as a null pointer.
    if (py_where != nullptr) {
      auto where = where_arg(py_where);
      if (!where) return nullptr;
      filter.where = std::move(*where);
    }
    auto limit = opt_arg(py_limit, "limit", usize_arg);
    if (!limit) return nullptr;
    // Only a given limit sets filter.limit; None leaves the filter's limit as it was.
    if (*limit) filter.limit = uint64_t(**limit);
    // Property equalities are answered by the search lanes' filter index (the same rows).
    prolly::SharedChunkCache* chunks = repo_cell_of(self)->chunks.get();
    auto got = read_frame(*repo_cell_of(self), [&](const ReadonlyRepo& repo) {
      return scoped_nodes(repo, filter, chunks);
    });
    if (!got) return nullptr;
    return list_to_py(*got, node_row_to_py).release();
  });
}

PyObject* repo_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kEdges>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_node, py_etype, py_direction] = *bound;
    auto node = id_arg(py_node, "node");
    if (!node) return nullptr;
    auto etype = opt_str_arg(py_etype, "etype");
    if (!etype) return nullptr;
    auto direction = direction_arg(py_direction);
    if (!direction) return nullptr;
    // node_edges gets no chunk cache; it takes the repository, the node, the direction and the
    // optional edge type.
    auto got = read_frame(*repo_cell_of(self), [&](const ReadonlyRepo& repo) {
      return node_edges(repo, *node, *direction, *etype);
    });
    if (!got) return nullptr;
    return list_to_py(*got, edge_to_py).release();
  });
}

PyObject* repo_neighbors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kNeighbors>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_node, py_etype, py_direction, py_depth] = *bound;
    auto node = id_arg(py_node, "node");
    if (!node) return nullptr;
    auto etype = opt_str_arg(py_etype, "etype");
    if (!etype) return nullptr;
    auto direction = direction_arg(py_direction);
    if (!direction) return nullptr;
    auto depth = opt_arg(py_depth, "depth", usize_arg);
    if (!depth) return nullptr;
    // A depth of None means one step, so only direct neighbours are listed; any given depth, 0
    // included, is passed through as it is.
    const uint64_t steps = depth->value_or(1);
    auto got = read_frame(*repo_cell_of(self), [&](const ReadonlyRepo& repo) {
      return neighbors(repo, *node, *direction, *etype, steps);
    });
    if (!got) return nullptr;
    return list_to_py(*got, node_row_to_py).release();
  });
}

PyObject* repo_commit_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kCommitEdge>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_src, py_dst, py_etype, py_props] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    auto message = str_arg(py_message, "message");
    if (!message) return nullptr;
    auto edge = new_edge_from_args(py_src, py_dst, py_etype, py_props);
    if (!edge) return nullptr;

    // Set inside the write lambda only when an edge end is absent, and read only after the write
    // has declined.
    std::optional<StableId> missing;
    auto outcome = write<std::string>(
        *repo_cell_of(self), write_options(std::move(*author), std::move(*message)),
        [&](Transaction& tx, const ReadonlyRepo&) -> Result<std::optional<std::string>> {
          VESK_CHECK(tx.add_edge(*edge));
          VESK_TRY(absent, tx.missing_edge_end());
          // The ends are checked after add_edge, on the transaction. Returning an empty optional
          // makes write decline, so nothing is committed and `missing` holds the absent node's id.
          if (absent) {
            missing = *absent;
            return std::optional<std::string>();
          }
          // The id comes from new_edge_from_args, before the write, so the text returned is the id
          // the commit stored.
          return edge->id.to_text();
        });
    if (outcome.declined) {
      // The empty-result branch of the lambda is what sets `missing`; raise_missing_node names
      // that node.
      raise_missing_node(*missing);
      return nullptr;
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(*outcome.value).release();
  });
}

PyObject* repo_delete_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kDeleteEdge>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_id] = *bound;
    auto head = node_write_args(py_author, py_message, py_id);
    if (!head) return nullptr;
    const StableId id = head->id;
    auto outcome = write<bool>(
        *repo_cell_of(self), write_options(std::move(head->author), std::move(head->message)),
        [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
          // The check reads `current`, the head the transaction starts from, so the answer tells
          // whether the edge existed before this commit. remove_edge runs either way, and a commit
          // is produced even when the edge was absent.
          VESK_TRY(existing, edge_cid(current, id));
          tx.remove_edge(id);
          return existing.has_value();
        });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    // PyBool_FromLong returns a new reference to True or False.
    return PyBool_FromLong(*outcome.value ? 1 : 0);
  });
}

}  // namespace vesk::py
