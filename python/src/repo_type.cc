/*
 * Builds the pyvesk.Repo class, whose instances box a RepoPayload that points at a RepoCell
 * holding the current handle and its options. The static constructors wrap a new in-memory or file
 * handle in an instance of whichever class they were bound to. Reads take a snapshot of the cell's
 * handle. Writes first bind and convert every argument and compute any embedding, then run a
 * closure through write<T>, which either yields a value to return, declines, or carries an error
 * to raise. make_repo_type creates the class from a spec that forbids direct instantiation, and
 * only afterwards attaches the static methods.
 */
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
#include "repo_purge.h"
#include "repo_compact.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "repo_reembed.h"
#include "repo_reindex.h"
#include "repo_restore.h"
#include "repo_open.h"
#include "repo_refresh.h"
#include "repo_wait_indexes.h"
#include "repo_reads.h"
#include "search.h"
#include "node_extras.h"
#include "transaction_type.h"

namespace vesk::py {
namespace {

// Installed as the class's __doc__ through the Py_tp_doc slot of kRepoSlots.
constexpr const char kRepoDoc[] =
    "A vesk repository, pinned at the current head operation.\n"
    "\n"
    "Internally it wraps the core's read-only repository handle in a\n"
    "shared, lock-protected cell, "
    "so that Python-side mutation (commit) can swap in\n"
    "the new head view in place. All methods are thread-safe; the mutex\n"
    "only contends under simultaneous writes, which is rare in typical\n"
    "single-agent Python use.";

// Every method reaches the cell through the boxed payload. Transactions opened from this Repo
// receive the same cell, so a commit made through either one is seen by both.
RepoCell& cell_of(PyObject* self) { return *payload_of<RepoPayload>(self).cell; }

// ---- static methods

PyObject* repo_init_memory(PyObject* type, PyObject*) {
  // `type` is the class the staticmethod wrapper was bound to in make_repo_type, so the instance
  // is created as that class.
  return guarded([&]() -> PyObject* {
    auto handle = init_memory_repo();
    // A null handle returns nullptr without touching the interpreter state any further.
    if (!handle) return nullptr;
    // release() hands the single new reference to the caller.
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle)).release();
  });
}

PyObject* repo_open_or_init(PyObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // bind checks args and kwargs against the kOpenOrInit declaration and yields its single
    // parameter.
    auto bound = bind<repo_method::kOpenOrInit>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_path] = *bound;
    // The path must convert to a string; a failed conversion returns nullptr before any file is
    // touched.
    auto path = str_arg(py_path, "path");
    if (!path) return nullptr;

    auto handle = open_or_init_file(*path);
    if (!handle) return nullptr;
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle)).release();
  });
}

// ---- reads of the handle

PyObject* repo_op_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The read works on a snapshot of the cell's handle rather than on the cell itself.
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
    // A handle without a head commit answers None instead of raising.
    if (!cid) return PyRef::borrow(Py_None).release();
    return text_to_py(cid->to_text()).release();
  });
}

// ---- writes

PyObject* repo_commit_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kCommitNode>(args, kwargs);
    if (!bound) return nullptr;
    // All six parameters are bound before anything is converted, so a binding error leaves nothing
    // half done.
    auto [py_author, py_message, py_ntype, py_summary, py_props, py_content] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    auto message = str_arg(py_message, "message");
    if (!message) return nullptr;
    // The node is built with the cell's options from the type, summary, props and content
    // arguments. Any conversion error stops here, before embedding or writing.
    auto node =
        new_node_from_args(cell_of(self).options, py_ntype, py_summary, py_props, py_content);
    if (!node) return nullptr;

    const HandleOptions& handle_options = cell_of(self).options;
    // The summary is embedded before write() is entered. The front slot belongs to this node: when
    // it is empty, no length check is made and no vector is stored.
    auto embedded = embed_summaries(handle_options, {node->summary});
    if (!embedded) return nullptr;

    const CommitOptions options = write_options(std::move(*author), std::move(*message));
    // Filled only inside the closure, and read after write() returns so the declined path can
    // raise the clash it recorded.
    std::optional<LengthConflict> conflict;
    // The closure receives the open transaction and the current head. Returning an empty optional
    // declines the write and leaves outcome.declined set; returning a value commits.
    auto outcome = write<std::string>(
        cell_of(self), options,
        [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<std::string>> {
          // The vector is checked against the current head and the cell's vector cache inside the
          // write, so the check sees the head that the commit would extend.
          if (const auto& e = embedded->front()) {
            const Embedding* vectors[] = {&*e};
            VESK_TRY(clash, find_length_conflict(current, cell_of(self).vector_cache.get(),
                                                 vectors));
            // On a clash nothing has been added yet. Declining leaves the head as it was.
            if (clash) {
              conflict = std::move(clash);
              return std::optional<std::string>();
            }
          }
          // The node goes in first because the embedding is attached to the cid that add_node
          // returns.
          VESK_TRY(cid, tx.add_node(*node));
          if (auto& e = embedded->front()) {
            // The model name is copied out before *e is moved into the transaction, since the move
            // takes e->model with it.
            std::string model = e->model;
            tx.add_embedding(cid, std::move(model), std::move(*e));
          }
          // The return value is the new node's stable id as text.
          return node->id.to_text();
        });
    // In this method the only declining path is the length clash, so `conflict` is set whenever
    // outcome.declined is.
    if (outcome.declined) {
      raise_length_conflict(*conflict);
      return nullptr;
    }
    // Not declined and no value means write() carried an error, which outcome.raise() sets.
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(*outcome.value).release();
  });
}

PyObject* repo_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kDeleteNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_id] = *bound;
    // Author, message and id are converted together. `head` also keeps id_text, which is used for
    // the missing-node error.
    auto head = node_write_args(py_author, py_message, py_id);
    if (!head) return nullptr;
    // A pointer into `head`, which outlives the closure that dereferences it.
    const StableId* id = &head->id;

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    auto outcome = write<bool>(
        cell_of(self), options, [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
          // The node's cid at the current head is looked up only to report whether the node
          // existed.
          VESK_TRY(existing, current.node_cid(*id));
          // The removal is issued whether or not the node exists; the boolean result only reports
          // presence at the current head.
          tx.remove_node(*id);
          return existing.has_value();
        });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    // Returns True when the node was present at the head the write ran against, and False
    // otherwise.
    return PyBool_FromLong(*outcome.value ? 1 : 0);
  });
}

PyObject* repo_update_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kUpdateNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_id, py_summary, py_props] = *bound;
    auto head = node_write_args(py_author, py_message, py_id);
    if (!head) return nullptr;
    const StableId* id = &head->id;
    // The outer optional reports whether conversion succeeded; the inner one reports whether a
    // summary was given at all.
    auto summary = opt_str_arg(py_summary, "summary");
    if (!summary) return nullptr;
    std::optional<Value::Map> props;
    // A missing props argument keeps the current map. A given one replaces the whole map rather
    // than merging into it.
    if (py_props != nullptr) {
      auto converted = prop_map_from_py(py_props, "props");
      if (!converted) return nullptr;
      props = std::move(*converted);
    }

    // The new version keeps everything of the current one (type, content, sparse
    // embedding, context sentence, fields this layout does not know) except what the
    // caller replaces: the summary ("" clears it) and the whole property map.
    // With an embedder, the new version's summary is embedded first (outside the lock):
    // the given one, or the current one read from a copy of the handle.
    const HandleOptions& handle_options = cell_of(self).options;
    // Stays empty when there is no embedder, when the summary is set to "", or when the node
    // cannot be read from the snapshot.
    std::optional<std::string> to_embed;
    if (handle_options.embedder) {
      // Example: summary="x" embeds "x"; summary="" clears the summary and embeds nothing; an
      // omitted summary embeds the node's current summary.
      if (summary->has_value()) {
        if (!(*summary)->empty()) to_embed = **summary;
      } else {
        auto handle = snapshot(cell_of(self));
        if (!handle) return nullptr;
        // Both the outer result and the inner optional must hold; a failed or absent read just
        // leaves nothing to embed.
        auto current = handle->get_node(*id);
        if (current && *current) to_embed = (*current)->summary;
      }
    }
    // Called even with to_embed empty, so embedded->front() below always has a slot to test.
    auto embedded = embed_summaries(handle_options, {to_embed});
    if (!embedded) return nullptr;

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    std::optional<LengthConflict> conflict;
    auto outcome = write<bool>(
        cell_of(self), options,
        [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
          // The node is read again under the write, because it may have changed or gone since the
          // snapshot.
          VESK_TRY(existing, current.get_node(*id));
          if (!existing) return std::optional<bool>();  // absent: nothing is written
          // The kept fields come from `existing`; only the summary and the props are replaced.
          Node next = updated_node(std::move(*existing), *summary, std::move(props));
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
          // true commits the new version.
          return true;
        });
    // Declined means either a length clash or an absent node. Whether `conflict` is set tells the
    // two apart.
    if (outcome.declined) {
      if (conflict) {
        raise_length_conflict(*conflict);
      } else {
        raise_missing_node(head->id_text);
      }
      return nullptr;
    }
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    // Returns the id rendered from the parsed StableId, not the caller's own string.
    return text_to_py(id->to_text()).release();
  });
}

PyObject* repo_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kTransaction>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    auto message = str_arg(py_message, "message");
    if (!message) return nullptr;
    // The readonly check comes before the pinned check, so a handle that is both raises the
    // readonly error.
    if (cell_of(self).options.readonly) {
      raise_readonly();
      return nullptr;
    }
    // A pinned handle takes no writes: say so now rather than at the commit.
    if (cell_of(self).options.pinned) {
      // The snapshot is taken only to put the pinned op id into the error. If it fails, its own
      // error is what is returned.
      auto handle = snapshot(cell_of(self));
      if (handle) raise_pinned(handle->op_id());
      return nullptr;
    }
    // The Transaction class is found through the module state of this object's class.
    ModuleState* state = state_of(self);
    if (state == nullptr) return nullptr;
    PyTypeObject* type = state_type(state->transaction_type);
    if (type == nullptr) return nullptr;
    // The transaction receives this Repo's own cell, so its commit swaps the handle that this Repo
    // reads.
    return new_transaction(type, payload_of<RepoPayload>(self).cell, std::move(*author),
                           std::move(*message))
        .release();
  });
}

// The flags of an entry written out by hand for a function taking (self, args, kwargs),
// for a method declared outside repo_methods.h.
[[maybe_unused]] constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The static methods. They are added after the class is made, as staticmethod objects
// around functions bound to the class: a METH_STATIC entry of the method table would
// get no reference to the class (and so to the module state) at all.
PyMethodDef kRepoStaticMethods[] = {
    method_def<repo_method::kInitMemory>(repo_init_memory),
    method_def<repo_method::kOpenOrInit>(repo_open_or_init),
    method_def<repo_method::kOpen>(repo_open),
};

// kExit overrides the declared flags with METH_VARARGS. The table ends with an all-null entry, as
// the interpreter requires.
PyMethodDef kRepoMethods[] = {
    method_def<repo_method::kOpId>(repo_op_id),
    method_def<repo_method::kHeadCommitCid>(repo_head_commit_cid),
    method_def<repo_method::kCommitNode>(repo_commit_node),
    method_def<repo_method::kDeleteNode>(repo_delete_node),
    method_def<repo_method::kUpdateNode>(repo_update_node),
    method_def<repo_method::kTransaction>(repo_transaction),
    method_def<repo_method::kQuery>(repo_query),
    method_def<repo_method::kRetrieve>(repo_retrieve),
    method_def<repo_method::kSearch>(repo_search),
    method_def<repo_method::kGet>(repo_get),
    method_def<repo_method::kGetMany>(repo_get_many),
    method_def<repo_method::kNodes>(repo_nodes),
    method_def<repo_method::kEdges>(repo_edges),
    method_def<repo_method::kNeighbors>(repo_neighbors),
    method_def<repo_method::kCommitEdge>(repo_commit_edge),
    method_def<repo_method::kDeleteEdge>(repo_delete_edge),
    method_def<repo_method::kLog>(repo_log),
    method_def<repo_method::kAt>(repo_at),
    method_def<repo_method::kDiff>(repo_diff),
    method_def<repo_method::kHistory>(repo_history),
    method_def<repo_method::kRevert>(repo_revert),
    method_def<repo_method::kConflicts>(repo_conflicts),
    method_def<repo_method::kRestoreNode>(repo_restore_node),
    method_def<repo_method::kReembed>(repo_reembed),
    method_def<repo_method::kGc>(repo_gc),
    method_def<repo_method::kPurge>(repo_purge),
    method_def<repo_method::kCompact>(repo_compact),
    method_def<repo_method::kReindexLexical>(repo_reindex_lexical),
    method_def<repo_method::kRefresh>(repo_refresh),
    method_def<repo_method::kWaitForIndexes>(repo_wait_for_indexes),
    method_def<repo_method::kClose>(repo_close),
    method_def<repo_method::kEnter>(repo_enter),
    method_def<repo_method::kExit>(repo_exit, METH_VARARGS),
    {nullptr, nullptr, 0, nullptr},
};

// Only the doc, dealloc and methods slots are set; with instantiation disallowed, instances come
// only from the static methods.
PyType_Slot kRepoSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRepoDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RepoPayload>)},
    {Py_tp_methods, kRepoMethods},
    {0, nullptr},
};

// The size of each instance is that of the boxed RepoPayload, with no variable-length part.
PyType_Spec kRepoSpec = {
    .name = "pyvesk.Repo",
    .basicsize = int(sizeof(Boxed<RepoPayload>)),
    .itemsize = 0,
    // Not immutable: the static methods are set on the class once it exists.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = kRepoSlots,
};

}  // namespace

// Returns a new reference to the class, or nullptr with the error of whichever step failed.
PyObject* make_repo_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &kRepoSpec, nullptr));
  if (!type) return nullptr;
  // builtins is imported to fetch the staticmethod type.
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  // When the import fails, builtins is null and the attribute lookup is skipped; the import's
  // error is left in place.
  PyRef staticmethod =
      PyRef::steal(builtins ? PyObject_GetAttrString(builtins.get(), "staticmethod") : nullptr);
  if (!staticmethod) return nullptr;
  for (PyMethodDef& def : kRepoStaticMethods) {
    // Bound to the class: the function receives the class as its first argument.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, type.get(), nullptr));
    if (!function) return nullptr;
    // The staticmethod wrapper keeps attribute access on the class or an instance from binding the
    // function a second time.
    PyRef wrapped = PyRef::steal(PyObject_CallFunctionObjArgs(staticmethod.get(), function.get(), nullptr));
    // Setting these attributes is only possible because the spec leaves the type mutable.
    if (!wrapped || PyObject_SetAttrString(type.get(), def.ml_name, wrapped.get()) < 0) {
      return nullptr;
    }
  }
  // `type` is released only after every static method is attached; any earlier failure drops the
  // class.
  return type.release();
}


}  // namespace vesk::py
