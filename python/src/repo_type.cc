#include "repo_type.h"

#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "boxed.h"
#include "convert.h"
#include "embedding_checks.h"
#include "errors.h"
#include "locked_write.h"
#include "module_state.h"
#include "node_args.h"
#include "py_ref.h"
#include "repo_graph.h"
#include "repo_history.h"
#include "repo_close.h"
#include "repo_gc.h"
#include "repo_reembed.h"
#include "repo_reindex.h"
#include "repo_restore.h"
#include "repo_open.h"
#include "repo_refresh.h"
#include "repo_reads.h"
#include "search.h"
#include "node_extras.h"
#include "transaction_type.h"

namespace vesk::py {
namespace {

constexpr const char kRepoDoc[] =
    "A vesk repository, pinned at the current head operation.\n"
    "\n"
    "Internally it wraps the core's read-only repository handle in a\n"
    "shared, lock-protected cell, "
    "so that Python-side mutation (commit) can swap in\n"
    "the new head view in place. All methods are thread-safe; the mutex\n"
    "only contends under simultaneous writes, which is rare in typical\n"
    "single-agent Python use.";

constexpr const char kInitMemoryDoc[] =
    "init_memory()\n--\n\n"
    "Initialise a fresh in-memory repository. Useful for tests,\n"
    "notebooks, and agent sessions that don't need persistence.";

constexpr const char kOpenOrInitDoc[] =
    "open_or_init(path)\n--\n\n"
    "Open (or initialise) a repository kept in one file at `path`.\n"
    "\n"
    "If the file does not exist it is created and an empty repo is\n"
    "initialised. If it exists, the current op-head is loaded. Any\n"
    "error that is NOT \"op-heads empty\" (e.g. store corruption,\n"
    "broken op-DAG, codec error on a head object) propagates rather\n"
    "than silently reinitialising.";

constexpr const char kOpIdDoc[] =
    "op_id($self)\n--\n\n"
    "Current operation ID as a CID string. Advances on every commit.";

constexpr const char kHeadCommitCidDoc[] =
    "head_commit_cid($self)\n--\n\n"
    "CID string of the current head commit, or `None` for a\n"
    "freshly-initialised repo with no commits yet.";

constexpr const char kCommitNodeDoc[] =
    "commit_node($self, author, message, ntype, summary=None, props=None, content=None)\n"
    "--\n\n"
    "Commit a single node in one round trip. Returns the new node's\n"
    "UUID as a string. For multiple-node commits, use a transaction.\n"
    "\n"
    "Accepts summary, props (scalar values only - str, int, float,\n"
    "bool), and optional content bytes.";

constexpr const char kDeleteNodeDoc[] =
    "delete_node($self, author, message, id)\n--\n\n"
    "Remove a node by UUID and commit.\n"
    "\n"
    "The node is no longer reachable from the new head commit's node\n"
    "tree; prior commits that referenced it remain addressable by\n"
    "their CIDs (vesk's history is append-only). Edges incident to\n"
    "the node are NOT auto-removed; remove them explicitly if needed.\n"
    "\n"
    "Returns `True` if the node existed at the previous head, `False`\n"
    "otherwise. Either way, a commit is produced.";

constexpr const char kUpdateNodeDoc[] =
    "update_node($self, author, message, id, *, summary=None, props=None)\n--\n\n"
    "Supersede an existing node's summary and/or props by committing a\n"
    "new node with the same UUID. The old node blob is still\n"
    "addressable by its CID; new queries at HEAD see the new version.\n"
    "\n"
    "`summary=None` and `props=None` leave the old value in place.\n"
    "Pass `summary=\"\"` to explicitly clear the summary.\n"
    "\n"
    "Raises `KeyError` if no node with `id` exists at the current head.";

constexpr const char kTransactionDoc[] =
    "transaction($self, author, message)\n--\n\n"
    "Open a write transaction. Returns a context manager that commits\n"
    "on successful exit and silently abandons on exception.";

RepoCell& cell_of(PyObject* self) { return *payload_of<RepoPayload>(self).cell; }

// ---- static methods

PyObject* repo_init_memory(PyObject* type, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto handle = init_memory_repo();
    if (!handle) return nullptr;
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle)).release();
  });
}

PyObject* repo_open_or_init(PyObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"path"};
    static constexpr Signature kSig{"open_or_init", kParams, 1, 1};
    PyObject* bound[1] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto path = str_arg(bound[0], "path");
    if (!path) return nullptr;

    auto handle = open_or_init_file(*path);
    if (!handle) return nullptr;
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle)).release();
  });
}

// ---- reads of the handle

PyObject* repo_op_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    return text_to_py(handle->op_id().to_text()).release();
  });
}

PyObject* repo_head_commit_cid(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto handle = snapshot(cell_of(self));
    if (!handle) return nullptr;
    auto cid = handle->head_commit_cid();
    if (!cid) return PyRef::borrow(Py_None).release();
    return text_to_py(cid->to_text()).release();
  });
}

// ---- writes

PyObject* repo_commit_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "message", "ntype",
                                              "summary", "props", "content"};
    static constexpr Signature kSig{"commit_node", kParams, 3, 6};
    PyObject* bound[6] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto author = str_arg(bound[0], "author");
    if (!author) return nullptr;
    auto message = str_arg(bound[1], "message");
    if (!message) return nullptr;
    auto node = new_node_from_args(cell_of(self).options, bound[2], bound[3], bound[4], bound[5]);
    if (!node) return nullptr;

    const HandleOptions& handle_options = cell_of(self).options;
    auto embedded = embed_summaries(handle_options, {node->summary});
    if (!embedded) return nullptr;
    add_lexical(handle_options, *node);

    const CommitOptions options = write_options(std::move(*author), std::move(*message));
    std::optional<LengthConflict> conflict;
    auto outcome = write<std::string>(
        cell_of(self), options,
        [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<std::string>> {
          if (const auto& e = embedded->front()) {
            const Embedding* vectors[] = {&*e};
            VESK_TRY(clash, find_length_conflict(current, cell_of(self).vector_cache.get(),
                                                 vectors));
            if (clash) {
              conflict = std::move(clash);
              return std::optional<std::string>();
            }
          }
          VESK_TRY(cid, tx.add_node(*node));
          if (auto& e = embedded->front()) {
            std::string model = e->model;
            tx.add_embedding(cid, std::move(model), std::move(*e));
          }
          return node->id.to_text();
        });
    if (outcome.declined) {
      raise_length_conflict(*conflict);
      return nullptr;
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(*outcome.value).release();
  });
}

PyObject* repo_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "message", "id"};
    static constexpr Signature kSig{"delete_node", kParams, 3, 3};
    PyObject* bound[3] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto head = node_write_args(bound[0], bound[1], bound[2]);
    if (!head) return nullptr;
    const StableId* id = &head->id;

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    auto outcome = write<bool>(
        cell_of(self), options, [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
          VESK_TRY(existing, current.node_cid(*id));
          tx.remove_node(*id);
          return existing.has_value();
        });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return PyBool_FromLong(*outcome.value ? 1 : 0);
  });
}

PyObject* repo_update_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "message", "id", "summary", "props"};
    static constexpr Signature kSig{"update_node", kParams, 3, 3};
    PyObject* bound[5] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto head = node_write_args(bound[0], bound[1], bound[2]);
    if (!head) return nullptr;
    const StableId* id = &head->id;
    auto summary = opt_str_arg(bound[3], "summary");
    if (!summary) return nullptr;
    std::optional<Value::Map> props;
    if (bound[4] != nullptr) {
      auto converted = prop_map_from_py(bound[4], "props");
      if (!converted) return nullptr;
      props = std::move(*converted);
    }

    // The new version keeps everything of the current one (type, content, sparse
    // embedding, context sentence, fields this layout does not know) except what the
    // caller replaces: the summary ("" clears it) and the whole property map.
    // With an embedder, the new version's summary is embedded first (outside the lock):
    // the given one, or the current one read from a copy of the handle.
    const HandleOptions& handle_options = cell_of(self).options;
    std::optional<std::string> to_embed;
    if (handle_options.embedder) {
      if (summary->has_value()) {
        if (!(*summary)->empty()) to_embed = **summary;
      } else {
        auto handle = snapshot(cell_of(self));
        if (!handle) return nullptr;
        auto current = handle->get_node(*id);
        if (current && *current) to_embed = (*current)->summary;
      }
    }
    auto embedded = embed_summaries(handle_options, {to_embed});
    if (!embedded) return nullptr;

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    std::optional<LengthConflict> conflict;
    auto outcome = write<bool>(
        cell_of(self), options,
        [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
          VESK_TRY(existing, current.get_node(*id));
          if (!existing) return std::optional<bool>();  // absent: nothing is written
          Node next = updated_node(std::move(*existing), *summary, std::move(props));
          add_lexical(handle_options, next);
          VESK_TRY(cid, tx.add_node(next));
          // Embedded from the summary read before the lock: only if it is still the one.
          if (auto& e = embedded->front(); e && next.summary == to_embed) {
            const Embedding* vectors[] = {&*e};
            VESK_TRY(clash, find_length_conflict(current, cell_of(self).vector_cache.get(),
                                                 vectors));
            if (clash) {
              conflict = std::move(clash);
              return std::optional<bool>();
            }
            std::string model = e->model;
            tx.add_embedding(cid, std::move(model), std::move(*e));
          }
          return true;
        });
    if (outcome.declined) {
      if (conflict) {
        raise_length_conflict(*conflict);
      } else {
        set_error(PyExc_KeyError, "no node with id=" + head->id_text);
      }
      return nullptr;
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(id->to_text()).release();
  });
}

PyObject* repo_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "message"};
    static constexpr Signature kSig{"transaction", kParams, 2, 2};
    PyObject* bound[2] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto author = str_arg(bound[0], "author");
    if (!author) return nullptr;
    auto message = str_arg(bound[1], "message");
    if (!message) return nullptr;
    if (cell_of(self).options.readonly) {
      raise_readonly();
      return nullptr;
    }
    // A pinned handle takes no writes: say so now rather than at the commit.
    if (cell_of(self).options.pinned) {
      auto handle = snapshot(cell_of(self));
      if (handle) raise_pinned(handle->op_id());
      return nullptr;
    }
    ModuleState* state = state_of(self);
    if (state == nullptr) return nullptr;
    PyTypeObject* type = state_type(state->transaction_type);
    if (type == nullptr) return nullptr;
    return new_transaction(type, payload_of<RepoPayload>(self).cell, std::move(*author),
                           std::move(*message))
        .release();
  });
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The static methods. They are added after the class is made, as staticmethod objects
// around functions bound to the class: a METH_STATIC entry of the method table would
// get no reference to the class (and so to the module state) at all.
PyMethodDef kRepoStaticMethods[] = {
    {"init_memory", repo_init_memory, METH_NOARGS, kInitMemoryDoc},
    {"open_or_init", as_py_cfunction(repo_open_or_init), kKeywords, kOpenOrInitDoc},
    {"open", as_py_cfunction(repo_open), kKeywords, kRepoOpenDoc},
};

PyMethodDef kRepoMethods[] = {
    {"op_id", repo_op_id, METH_NOARGS, kOpIdDoc},
    {"head_commit_cid", repo_head_commit_cid, METH_NOARGS, kHeadCommitCidDoc},
    {"commit_node", as_py_cfunction(repo_commit_node), kKeywords, kCommitNodeDoc},
    {"delete_node", as_py_cfunction(repo_delete_node), kKeywords, kDeleteNodeDoc},
    {"update_node", as_py_cfunction(repo_update_node), kKeywords, kUpdateNodeDoc},
    {"transaction", as_py_cfunction(repo_transaction), kKeywords, kTransactionDoc},
    {"query", as_py_cfunction(repo_query), kKeywords, kQueryDoc},
    {"retrieve", as_py_cfunction(repo_retrieve), kKeywords, kRetrieveDoc},
    {"search", as_py_cfunction(repo_search), kKeywords, kSearchDoc},
    {"get", as_py_cfunction(repo_get), kKeywords, kGetDoc},
    {"get_many", as_py_cfunction(repo_get_many), kKeywords, kGetManyDoc},
    {"nodes", as_py_cfunction(repo_nodes), kKeywords, kNodesDoc},
    {"edges", as_py_cfunction(repo_edges), kKeywords, kEdgesDoc},
    {"neighbors", as_py_cfunction(repo_neighbors), kKeywords, kNeighborsDoc},
    {"commit_edge", as_py_cfunction(repo_commit_edge), kKeywords, kCommitEdgeDoc},
    {"delete_edge", as_py_cfunction(repo_delete_edge), kKeywords, kDeleteEdgeDoc},
    {"log", as_py_cfunction(repo_log), kKeywords, kLogDoc},
    {"at", as_py_cfunction(repo_at), kKeywords, kAtDoc},
    {"diff", as_py_cfunction(repo_diff), kKeywords, kDiffDoc},
    {"history", as_py_cfunction(repo_history), kKeywords, kHistoryDoc},
    {"revert", as_py_cfunction(repo_revert), kKeywords, kRevertDoc},
    {"conflicts", as_py_cfunction(repo_conflicts), kKeywords, kConflictsDoc},
    {"restore_node", as_py_cfunction(repo_restore_node), kKeywords, kRestoreNodeDoc},
    {"reembed", as_py_cfunction(repo_reembed), kKeywords, kReembedDoc},
    {"gc", repo_gc, METH_NOARGS, kGcDoc},
    {"reindex_lexical", as_py_cfunction(repo_reindex_lexical), kKeywords, kReindexLexicalDoc},
    {"refresh", repo_refresh, METH_NOARGS, kRefreshDoc},
    {"close", repo_close, METH_NOARGS, kCloseDoc},
    {"__enter__", repo_enter, METH_NOARGS, kEnterDoc},
    {"__exit__", repo_exit, METH_VARARGS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRepoSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRepoDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RepoPayload>)},
    {Py_tp_methods, kRepoMethods},
    {0, nullptr},
};

PyType_Spec kRepoSpec = {
    .name = "pyvesk.Repo",
    .basicsize = int(sizeof(Boxed<RepoPayload>)),
    .itemsize = 0,
    // Not immutable: the static methods are set on the class once it exists.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = kRepoSlots,
};

}  // namespace

PyObject* make_repo_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &kRepoSpec, nullptr));
  if (!type) return nullptr;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef staticmethod =
      PyRef::steal(builtins ? PyObject_GetAttrString(builtins.get(), "staticmethod") : nullptr);
  if (!staticmethod) return nullptr;
  for (PyMethodDef& def : kRepoStaticMethods) {
    // Bound to the class: the function receives the class as its first argument.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, type.get(), nullptr));
    if (!function) return nullptr;
    PyRef wrapped = PyRef::steal(PyObject_CallFunctionObjArgs(staticmethod.get(), function.get(), nullptr));
    if (!wrapped || PyObject_SetAttrString(type.get(), def.ml_name, wrapped.get()) < 0) {
      return nullptr;
    }
  }
  return type.release();
}

const std::shared_ptr<RepoCell>& repo_cell_of(PyObject* self) {
  return payload_of<RepoPayload>(self).cell;
}

PyRef wrap_repo(PyTypeObject* type, ReadonlyRepo handle, HandleOptions options,
                std::shared_ptr<VectorIndexCache> vector_cache,
                std::shared_ptr<prolly::SharedChunkCache> chunks) {
  return new_boxed(type, RepoPayload{std::make_shared<RepoCell>(
                             std::move(handle), std::move(options), std::move(vector_cache),
                             std::move(chunks))});
}

CommitOptions write_options(std::string author, std::string message) {
  CommitOptions options;
  options.author = std::move(author);
  options.message = std::move(message);
  return options;
}

}  // namespace vesk::py
