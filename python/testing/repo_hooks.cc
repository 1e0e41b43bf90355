// The functions of `_vesk_testing` that reach a Repo's handle directly (hooks.h).

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "hooks.h"

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "py_ref.h"
#include "repo_cell.h"
#include "repo_object.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/repo/fsck.h"
#include "vesk/store/walk.h"
#include "vesk/repo/transaction.h"

namespace vesk::py {
namespace {

// The cell of the Repo argument `obj`; TypeError when it is not a pyvesk.Repo. The
// class is looked up in the imported `pyvesk._vesk`, whose objects share this code's
// layout (both modules are built from the same sources).
RepoCell* repo_arg(PyObject*, PyObject* obj) {
  // The import runs on every call; a failed import or attribute lookup returns null with its
  // exception already set.
  PyRef vesk = PyRef::steal(PyImport_ImportModule("pyvesk._vesk"));
  if (!vesk) return nullptr;
  PyRef repo_type = PyRef::steal(PyObject_GetAttrString(vesk.get(), "Repo"));
  if (!repo_type) return nullptr;
  // PyObject_IsInstance returns -1 on error and 0 or 1 otherwise, and it also accepts subclasses
  // of Repo.
  const int is = PyObject_IsInstance(obj, repo_type.get());
  if (is < 0) return nullptr;
  if (is == 0) {
    raise_argument_type_error("repo", "Repo", obj);
    return nullptr;
  }
  // Reached only after the instance check, so obj has the Repo layout that repo_cell_of reads.
  return repo_cell_of(obj).get();
}

// The arguments (repo, id) of `sig`: the Repo's cell and the parsed node id; nothing,
// with TypeError or ValueError set, when either is wrong.
struct RepoAndId {
  RepoCell* cell;
  StableId id;
};
// Reports only the first problem found, checking in this order: argument binding, the Repo, the
// id's type, then parsing the id.
std::optional<RepoAndId> repo_and_id_args(const Signature& sig, PyObject* module,
                                          PyObject* args, PyObject* kwargs) {
  PyObject* bound[2] = {};
  if (!bind_args(sig, args, kwargs, bound)) return std::nullopt;
  RepoCell* cell = repo_arg(module, bound[0]);
  if (cell == nullptr) return std::nullopt;
  auto id_text = str_arg(bound[1], "id");
  if (!id_text) return std::nullopt;
  auto id = StableId::parse(*id_text);
  if (!id) {
    // Text that does not parse as a StableId is a ValueError carrying the parser's message, while
    // a non-string is the TypeError from str_arg.
    set_error(PyExc_ValueError, id.error());
    return std::nullopt;
  }
  return RepoAndId{cell, *id};
}

// Adds `key` = `value` (a new reference, or null after a failure) to `dict`.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  // A null value from a failed conversion short-circuits, leaving that conversion's exception set.
  // PyDict_SetItemString adds its own reference, and `value` drops the one passed in.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef count_to_py(uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }

// The report of a check as a dict (hooks.h); empty with an exception set on failure.
PyRef fsck_report_to_py(const FsckReport& report) {
  // Built from the inside out: problems, then kinds, then the outer dict. Any failure returns an
  // empty PyRef, and every partial object is freed by its own PyRef.
  PyRef problems = PyRef::steal(PyList_New(0));
  if (!problems) return PyRef();
  for (const FsckProblem& problem : report.problems) {
    PyRef cid = text_to_py(problem.cid.to_text());
    PyRef message = text_to_py(problem.message);
    if (!cid || !message) return PyRef();
    // PyTuple_Pack takes its own references, so cid and message are still released by their
    // PyRefs.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, cid.get(), message.get()));
    if (!pair || PyList_Append(problems.get(), pair.get()) < 0) return PyRef();
  }
  PyRef kinds = PyRef::steal(PyDict_New());
  if (!kinds) return PyRef();
  for (const auto& [kind, count] : report.kinds) {
    PyRef key = text_to_py(kind);
    PyRef value = count_to_py(count);
    if (!key || !value || PyDict_SetItem(kinds.get(), key.get(), value.get()) < 0) {
      return PyRef();
    }
  }
  PyRef out = PyRef::steal(PyDict_New());
  // Chained with ||, so the first failed insertion stops the chain and the remaining counts are
  // never converted.
  if (!out || !set_item(out.get(), "problems", std::move(problems)) ||
      !set_item(out.get(), "heads", count_to_py(report.heads)) ||
      !set_item(out.get(), "blocks_checked", count_to_py(report.blocks_checked)) ||
      !set_item(out.get(), "blocks_missing", count_to_py(report.blocks_missing)) ||
      !set_item(out.get(), "blocks_unverified", count_to_py(report.blocks_unverified)) ||
      !set_item(out.get(), "kinds", std::move(kinds))) {
    return PyRef();
  }
  return out;
}

// The node another client might have written: every optional field set, properties
// without a Python form, and a field this layout does not know.
Node foreign_node() {
  Node node;
  // A fresh id on each call, so repeated calls commit distinct nodes.
  node.id = StableId::generate();
  node.ntype = "Document";
  node.summary = "written by another client";
  node.props.emplace("blob", Value::bytes(std::string("\x00\x01", 2)));
  // The literal is exactly 2**70, a power of two that a double holds without rounding.
  node.props.emplace("big", Value::floating(1180591620717411303424.0));  // 2**70
  // UINT64_MAX, that is 2**64 - 1, stored in the 128-bit integer.
  node.props.emplace("huge", Value::integer(Int128(UINT64_MAX)));
  node.props.emplace("n", Value::integer(Int128(1)));
  node.content = "payload";
  node.sparse_embed = SparseEmbedding{{1, 5}, {0.5f, 0.25f}, "vocab-1"};
  node.context_sentence = "From the unit tests.";
  // Goes into extra, the map for fields that have no member in Node.
  node.extra.emplace("x_future", Value::text("kept"));
  return node;
}

PyObject* commit_foreign_node(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo"};
    static constexpr Signature kSig{"commit_foreign_node", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    Node node = foreign_node();
    // The body ignores the ReadonlyRepo it is given and only adds the node prepared above.
    auto outcome = write<bool>(
        *cell, write_options("test", "foreign node"),
        [&](Transaction& tx, const ReadonlyRepo&) -> Result<std::optional<bool>> {
          VESK_CHECK(tx.add_node(node));
          return true;
        });
    // An empty outcome.value means nothing was committed; raise() sets the Python exception for
    // the reason.
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    // Returns the generated id as text, so a test can read the node back with node_fields.
    return text_to_py(node.id.to_text()).release();
  });
}

// `value` in Python form, or its kind name when it has none.
PyRef value_or_kind(const Value& value) {
  // Falls back to the kind name, so each dict entry gets a string instead of failing the whole
  // call.
  return has_py_form(value) ? value_to_py(value) : text_to_py(kind_name(value.kind()));
}

PyObject* node_fields(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo", "id"};
    static constexpr Signature kSig{"node_fields", kParams, 2, 2};
    auto parsed = repo_and_id_args(kSig, module, args, kwargs);
    if (!parsed) return nullptr;
    RepoCell* cell = parsed->cell;
    const StableId& id = parsed->id;
    auto handle = snapshot(*cell);
    // A null handle comes back with the exception already set.
    if (!handle) return nullptr;
    auto node = handle->get_node(id);
    // A read error is raised as its mapped Python exception. A node that is not there is a
    // successful empty optional, handled next.
    if (!node) {
      raise_error(node.error());
      return nullptr;
    }
    // A new reference to None for a node absent at the head.
    if (!*node) return PyRef::borrow(Py_None).release();
    const Node& n = **node;

    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    auto put = [&](const char* key, PyRef value) {
      return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    auto opt_text = [](const std::optional<std::string>& t) {
      return t ? text_to_py(*t) : PyRef::borrow(Py_None);
    };
    // Content is copied into a new bytes object; absent content, like an absent summary, becomes
    // None.
    PyRef content = n.content ? PyRef::steal(PyBytes_FromStringAndSize(
                                    n.content->data(), Py_ssize_t(n.content->size())))
                              : PyRef::borrow(Py_None);
    PyRef sparse = PyRef::borrow(Py_None);
    if (n.sparse_embed) {
      PyRef indices = PyRef::steal(PyList_New(0));
      for (uint32_t i : n.sparse_embed->indices) {
        PyRef item = PyRef::steal(PyLong_FromUnsignedLongLong(i));
        if (!indices || !item || PyList_Append(indices.get(), item.get()) < 0) return nullptr;
      }
      PyRef values = float_list_to_py(n.sparse_embed->values);
      PyRef vocab = text_to_py(n.sparse_embed->vocab_id);
      if (!indices || !values || !vocab) return nullptr;
      // A null from PyTuple_Pack is caught later, when put checks the value.
      sparse = PyRef::steal(PyTuple_Pack(3, indices.get(), values.get(), vocab.get()));
    }
    PyRef props = PyRef::steal(PyDict_New());
    PyRef extra = PyRef::steal(PyDict_New());
    if (!props || !extra) return nullptr;
    // Each pair names a source map and the PyRef to fill, so props and extra get the same
    // value_or_kind treatment in one loop.
    for (auto [map, target] : {std::pair{&n.props, &props}, std::pair{&n.extra, &extra}}) {
      for (const auto& [key, value] : *map) {
        PyRef v = value_or_kind(value);
        if (!v || PyDict_SetItemString(target->get(), key.c_str(), v.get()) < 0) return nullptr;
      }
    }
    // As in fsck_report_to_py, the first failed put stops the chain, so later fields are never
    // converted.
    if (!put("ntype", text_to_py(n.ntype)) || !put("summary", opt_text(n.summary)) ||
        !put("props", std::move(props)) || !put("content", std::move(content)) ||
        !put("sparse_embed", std::move(sparse)) ||
        !put("context_sentence", opt_text(n.context_sentence)) ||
        !put("extra", std::move(extra))) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* fail_while_locked(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo"};
    static constexpr Signature kSig{"fail_while_locked", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    // The lock is still held when the exception leaves the lambda. hooks.h says this poisons the
    // repo, and guarded turns the exception into the Python error the test checks.
    CellLock lock(*cell);
    throw std::runtime_error("simulated failure while the repo lock is held");
  });
}

PyObject* repo_fsck(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo"};
    static constexpr Signature kSig{"repo_fsck", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    auto handle = snapshot(*cell);
    if (!handle) return nullptr;
    // Optional so that it can be assigned inside the block below and read after the interpreter
    // lock is taken back.
    std::optional<Result<FsckReport>> report;
    {
      // The interpreter lock is released only around fsck, which uses no Python objects.
      GilRelease unlocked;
      report = fsck(*handle->blockstore(), *handle->op_heads());
    }
    // report always holds a value here; the test is on the Result inside it.
    if (!*report) {
      raise_error(report->error());
      return nullptr;
    }
    return fsck_report_to_py(**report).release();
  });
}

PyObject* store_orphans(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo", "n"};
    static constexpr Signature kSig{"store_orphans", kParams, 2, 2};
    PyObject* bound[2] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    auto n = usize_arg(bound[1], "n");
    if (!n) return nullptr;
    auto handle = snapshot(*cell);
    if (!handle) return nullptr;
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    for (size_t i = 0; i < *n; ++i) {
      // Each block is a DAG-CBOR map with a kind tag, its index i and a link to the head
      // operation. The index makes the n blocks differ, so each gets its own Cid.
      std::string buffer;
      CborWriter w(buffer);
      CborMap map;
      map.key("_kind").text("orphan");
      map.key("n").uint(i);
      map.key("link").link(handle->op_id());
      map.write_to(w);
      Bytes bytes(std::move(buffer));
      // The Cid is computed from the encoded bytes themselves, so the text returned names exactly
      // the block stored.
      const Cid cid = Cid::of_block(bytes.view());
      if (auto put = handle->blockstore()->put_trusted(cid, bytes); !put) {
        raise_error(put.error());
        return nullptr;
      }
      PyRef text = text_to_py(cid.to_text());
      // Blocks stored before a later failure stay in the store; only the list is dropped.
      if (!text || PyList_Append(out.get(), text.get()) != 0) return nullptr;
    }
    return out.release();
  });
}

PyObject* block_op(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo", "cid", "op"};
    static constexpr Signature kSig{"block_op", kParams, 3, 3};
    PyObject* bound[3] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    auto text = str_arg(bound[1], "cid");
    if (!text) return nullptr;
    auto op = str_arg(bound[2], "op");
    if (!op) return nullptr;
    auto cid = Cid::from_text(*text);
    if (!cid) {
      set_error(PyExc_ValueError, cid.error());
      return nullptr;
    }
    auto handle = snapshot(*cell);
    if (!handle) return nullptr;
    Blockstore& store = *handle->blockstore();
    // get returns an optional block, so a successful read answers the question and only a store
    // error raises.
    if (*op == "has") {
      auto has = store.get(*cid);
      if (!has) {
        raise_error(has.error());
        return nullptr;
      }
      return PyBool_FromLong(has->has_value());
    }
    if (*op == "drop") {
      // Only this block is removed; anything that links to it is left in place.
      if (auto dropped = store.delete_block(*cid); !dropped) {
        raise_error(dropped.error());
        return nullptr;
      }
      return PyRef::borrow(Py_None).release();
    }
    if (*op == "links") {
      // Getting the links needs the block's bytes, so a failure to read them is raised before
      // extract_links decodes the links.
      auto bytes = store.get_required(*cid);
      if (!bytes) {
        raise_error(bytes.error());
        return nullptr;
      }
      auto links = extract_links(bytes->view());
      if (!links) {
        raise_error(links.error());
        return nullptr;
      }
      PyRef out = PyRef::steal(PyList_New(0));
      if (!out) return nullptr;
      for (const Cid& link : *links) {
        PyRef t = text_to_py(link.to_text());
        if (!t || PyList_Append(out.get(), t.get()) != 0) return nullptr;
      }
      return out.release();
    }
    // Any other op is a ValueError; the cid was parsed first, so a bad cid is reported before a
    // bad op.
    set_error(PyExc_ValueError, "op must be 'has', 'drop' or 'links'");
    return nullptr;
  });
}

// Records a tombstone for a node and leaves the node in the map, as another client (or
// a merge) may: the state `include_tombstoned` is about.
PyObject* tombstone_only(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo", "id"};
    static constexpr Signature kSig{"tombstone_only", kParams, 2, 2};
    auto parsed = repo_and_id_args(kSig, module, args, kwargs);
    if (!parsed) return nullptr;
    RepoCell* cell = parsed->cell;
    const StableId& id = parsed->id;
    auto outcome = write<bool>(
        *cell, write_options("test", "tombstone only"),
        [&](Transaction& tx, const ReadonlyRepo&) -> Result<std::optional<bool>> {
          // Only a tombstone is added, so the node stays in the node map.
          tx.add_tombstone(Tombstone{id, "test", 1, {}});
          return true;
        });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return PyRef::borrow(Py_None).release();
  });
}

PyObject* second_writer(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"repo"};
    static constexpr Signature kSig{"second_writer", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    RepoCell* cell = repo_arg(module, bound[0]);
    if (cell == nullptr) return nullptr;
    auto handle = snapshot(*cell);
    if (!handle) return nullptr;
    // Makes a new object of the argument's own Python type from a snapshot of its head and the
    // same options. Per hooks.h, it gets a cell of its own.
    return wrap_repo(Py_TYPE(bound[0]), std::move(*handle), cell->options).release();
  });
}

PyMethodDef kRepoTestHooks[] = {
    {"second_writer", as_py_cfunction(second_writer), METH_VARARGS | METH_KEYWORDS,
     "second_writer(repo)\n--\n\n"
     "a new Repo on the same stores and operation with a cell of its own."},
    {"tombstone_only", as_py_cfunction(tombstone_only), METH_VARARGS | METH_KEYWORDS,
     "tombstone_only(repo, id)\n--\n\n"
     "tombstones the node `id` without removing it from the map."},
    {"commit_foreign_node", as_py_cfunction(commit_foreign_node), METH_VARARGS | METH_KEYWORDS,
     "commit_foreign_node(repo)\n--\n\n"
     "commits, through the core, a node that uses every field\n"
     "(see hooks.h) and returns its id."},
    {"node_fields", as_py_cfunction(node_fields), METH_VARARGS | METH_KEYWORDS,
     "node_fields(repo, id)\n--\n\n"
     "every field of the node `id` at the head, or None."},
    {"fail_while_locked", as_py_cfunction(fail_while_locked), METH_VARARGS | METH_KEYWORDS,
     "fail_while_locked(repo)\n--\n\n"
     "fails fatally while holding the repo's lock."},
    {"store_orphans", as_py_cfunction(store_orphans), METH_VARARGS | METH_KEYWORDS,
     "store_orphans(repo, n)\n--\n\n"
     "stores n blocks nothing links to; returns their Cids."},
    {"block_op", as_py_cfunction(block_op), METH_VARARGS | METH_KEYWORDS,
     "block_op(repo, cid, op)\n--\n\n"
     "'has', 'drop' or 'links' on one stored block."},
    {"repo_fsck", as_py_cfunction(repo_fsck), METH_VARARGS | METH_KEYWORDS,
     "repo_fsck(repo)\n--\n\n"
     "checks the stores of an open repo as _vesk._fsck checks a file."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with an exception set, as PyModule_AddFunctions does.
int add_repo_hooks(PyObject* module) {
  return PyModule_AddFunctions(module, kRepoTestHooks);
}

}  // namespace vesk::py
