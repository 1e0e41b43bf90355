/*
 * Implements pyvesk.Transaction. Each write method binds and checks its arguments, then appends a
 * PendingWrite to the payload's list; node existence and vector lengths are checked against the
 * queued writes first, then the current head. commit_pending runs the handle's embedder on queued
 * summaries. It then empties the list inside one core write, rechecks vector lengths against the
 * head it commits on, and stages the writes. The Use guard records each call's exclusive or shared
 * use, so re-entrant or concurrent calls fail instead of interleaving.
 */
#include "transaction_type.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args.h"
#include "callbacks.h"
#include "boxed.h"
#include "convert.h"
#include "embedding_checks.h"
#include "errors.h"
#include "locked_write.h"
#include "method_decl.h"
#include "node_args.h"
#include "node_extras.h"
#include "tx_pending.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/repo/transaction.h"
#include "vesk/retrieve/model_length.h"

namespace vesk::py {
namespace {

constexpr const char kTransactionDoc[] =
    "A write transaction returned by `Repo.transaction(...)`. Usable as a\n"
    "context manager:\n"
    "\n"
    "```python\n"
    "with repo.transaction(author=\"me\", message=\"seed\") as tx:\n"
    "    tx.add_node(ntype=\"Memory\", summary=\"Alice lives in Berlin\")\n"
    "    tx.add_node(ntype=\"Memory\", summary=\"Bob moved to Paris\")\n"
    "# commit happens here on clean exit; on exception, nothing is committed.\n"
    "```";

// The declarations of the methods (method_decl.h), in the order of the method table.
namespace tx_method {

constexpr MethodDecl<4> kAddNode{
    "add_node",
    {required("ntype"), defaulted("summary"), defaulted("props"), defaulted("content")},
    "Queue a node for the pending commit. Returns the new UUID string\n"
    "immediately so callers can reference it without waiting for commit.",
};

// The exception to a generated signature line: the documented line names the positional
// parameters only; the keyword-only `node` is described in the stub and the README.
constexpr MethodDecl<3> kAddEmbeddingF32{
    "add_embedding_f32",
    {required("model"), required("values"), keyword("node")},
    "Attach an f32 embedding to the most recently added node. Errors\n"
    "if called before any `add_node`. The embedding is staged on\n"
    "the pending write and routed into the embedding sidecar at\n"
    "commit time, so the resulting NodeCid is independent of the\n"
    "embedding bytes (and therefore of ORT thread-count drift).",
    Receiver::kSelf,
    "$self, model, values",
};

constexpr MethodDecl<3> kUpdateNode{
    "update_node",
    {required("id"), keyword("summary"), keyword("props")},
    "Queue a new version of node `id` (at the head or staged here), as\n"
    "`Repo.update_node` makes it: `summary=None` and `props=None` keep the\n"
    "old value, `summary=\"\"` clears the summary, a `props` dict replaces\n"
    "the whole map. Returns the id. Raises `KeyError` if no such node\n"
    "exists.",
};

constexpr MethodDecl<1> kDeleteNode{
    "delete_node",
    {required("id")},
    "Queue the removal of node `id` together with every edge at it, in\n"
    "the same commit. Returns `True` if the node exists now (at the head\n"
    "or staged here), `False` otherwise.",
};

constexpr MethodDecl<4> kAddEdge{
    "add_edge",
    {required("src"), required("dst"), required("etype"), defaulted("props")},
    "Queue a directed edge of type `etype` from node `src` to node `dst`\n"
    "and return its new UUID. Both nodes must exist at the head or be\n"
    "staged in this transaction: otherwise `KeyError` names the missing\n"
    "one (also at commit, when nothing is committed).",
};

constexpr MethodDecl<1> kRemoveEdge{
    "remove_edge",
    {required("id")},
    "Queue the removal of edge `id`.",
};

constexpr MethodDecl<0> kCommit{
    "commit",
    {},
    "Commit the pending writes. Returns the new op-id CID string.\n"
    "Usually invoked implicitly by the context manager.",
};

constexpr MethodDecl<0> kPendingCount{
    "pending_count",
    {},
    "",
};

constexpr MethodDecl<0> kEnter{
    "__enter__",
    {},
    "",
};

constexpr MethodDecl<3> kExit{
    "__exit__",
    {defaulted("exc_type"), defaulted("exc_value"), defaulted("traceback")},
    "",
};

}  // namespace tx_method

constexpr const char kInUse[] = "Transaction is already in use";

// The state of one Transaction object, kept in its Python box and destroyed by dealloc_boxed.
// `pending` holds writes in call order. `last_added`, `staged` and `staged_lengths` are indexes
// over that list and are cleared together with it when a commit takes it.
struct TransactionPayload {
  // Shared ownership keeps the repository cell alive for as long as this transaction exists.
  std::shared_ptr<RepoCell> cell;
  std::string author;
  std::string message;
  // A list: staging a write never moves the writes staged before it.
  std::list<PendingWrite> pending;
  // The latest add_node entry of `pending`, for add_embedding_f32 without `node`.
  PendingNode* last_added = nullptr;
  // Whether each node that a queued write added (true) or removed (false) will exist.
  std::unordered_map<StableId, bool, StableIdHash> staged;
  // The length of each model's first vector in `pending` (emptied with it).
  std::map<std::string, uint32_t, std::less<>> staged_lengths;
  // Model lengths at the head of the operation `lengths_at` (model_length), as asked.
  std::optional<Cid> lengths_at;
  // Cached results of model_length, valid only while lengths_at equals the head's op id. A nullopt
  // entry records a model that has no vectors at that head.
  std::map<std::string, std::optional<uint32_t>, std::less<>> head_lengths;
  // Set only after a successful commit. From then on every write method and commit raise
  // VeskError, and __enter__ refuses too.
  bool committed = false;
  // 0: idle; > 0: that many shared users; -1: one exclusive user.
  int users = 0;
};

TransactionPayload& tx_of(PyObject* self) { return payload_of<TransactionPayload>(self); }

// One use of a transaction object for the scope of a call (see the header).
class Use {
 public:
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  // Releasing undoes the matching acquire: an exclusive use (-1) returns to idle, and a shared one
  // drops the count by one. For example, two nested shared uses go 0→1→2 and back 2→1→0.
  ~Use() {
    if (tx_ == nullptr) return;
    if (tx_->users < 0) {
      tx_->users = 0;
    } else {
      --tx_->users;
    }
  }

  // Nullopt (RuntimeError set) when the use conflicts with one in progress.
  static std::optional<Use> exclusive(TransactionPayload& tx) {
    // Exclusive use requires idle, so a shared use in progress (users 1) blocks it just as an
    // exclusive one (-1) does.
    if (tx.users != 0) return refuse();
    tx.users = -1;
    // Built in place because Use can be neither copied nor moved.
    return std::optional<Use>(std::in_place, tx);
  }
  static std::optional<Use> shared(TransactionPayload& tx) {
    // Shared uses coexist with one another but not with an exclusive one, so __enter__ fails while
    // an add_node is still converting its arguments.
    if (tx.users < 0) return refuse();
    ++tx.users;
    return std::optional<Use>(std::in_place, tx);
  }

  // Public only so std::optional can construct it in place. It claims nothing itself, so callers
  // go through exclusive() or shared().
  explicit Use(TransactionPayload& tx) : tx_(&tx) {}

 private:
  static std::optional<Use> refuse() {
    set_error(PyExc_RuntimeError, kInUse);
    return std::nullopt;
  }
  TransactionPayload* tx_;
};

// Whether `tx` was committed, which takes no more writes: then VeskError is set with
// the text a second commit gives, and the caller stages nothing.
bool refuse_committed(const TransactionPayload& tx) {
  if (!tx.committed) return false;
  set_error(vesk_error_type(), "transaction already committed");
  return true;
}

// Whether node `id` exists for a write queued now: as the queued writes leave it, else
// at the repository's current head (read under the cell lock).
PyResult<bool> node_exists(TransactionPayload& tx, const StableId& id) {
  // A staged entry wins over the head. A node deleted in this transaction reads as absent even if
  // the head has it, and one added here reads as present before any commit.
  if (auto it = tx.staged.find(id); it != tx.staged.end()) return it->second;
  auto handle = snapshot(*tx.cell);
  if (!handle) return py_error();
  auto cid = handle->node_cid(id);
  if (!cid) {
    raise_error(cid.error());
    return py_error();
  }
  // An error reading the head is raised as its Python exception. A node that is absent yields a
  // successful empty cid, and so false.
  return cid->has_value();
}

// The length `model`'s vectors must have in a write queued now: that of its first vector
// queued here, else its length at the repository's current head (asked once per head),
// else nothing (any length starts the model).
PyResult<std::optional<uint32_t>> model_length_for(TransactionPayload& tx,
                                                   const std::string& model) {
  if (auto it = tx.staged_lengths.find(model); it != tx.staged_lengths.end())
    return std::optional<uint32_t>(it->second);
  auto handle = snapshot(*tx.cell);
  if (!handle) return py_error();
  // The cache holds for one head only. When another write has moved the head since the last query,
  // every cached length is dropped, since a model may have gained its first vector there.
  if (tx.lengths_at != handle->op_id()) {
    tx.head_lengths.clear();
    tx.lengths_at = handle->op_id();
  }
  if (auto it = tx.head_lengths.find(model); it != tx.head_lengths.end()) return it->second;
  auto length = model_length(*handle->blockstore(), handle->head_commit().get(), model,
                             tx.cell->vector_cache.get());
  if (!length) {
    raise_error(length.error());
    return py_error();
  }
  // nullopt is cached as well, so a model absent at this head is not looked up again.
  tx.head_lengths.emplace(model, *length);
  return *length;
}

// The body of commit(): commits the pending writes as one commit and returns the new
// op id's text (nullptr with an exception set on failure).
// REQUIRES: the caller has exclusive use of `tx`.
PyObject* commit_pending(TransactionPayload& tx) {
  if (refuse_committed(tx)) return nullptr;
  // The handle's embedder runs first, outside the lock, on the summaries of the new
  // nodes (that carry no embedding of its model) and of the updates that set one; its
  // embeddings are queued after the writes they belong to. If it fails nothing is taken.
  const HandleOptions& options = tx.cell->options;
  // summaries and owners run in parallel: owners[i] is the list position whose text is
  // summaries[i]. std::list iterators stay valid across the inserts made below.
  std::vector<std::optional<std::string>> summaries;
  std::vector<std::list<PendingWrite>::iterator> owners;
  for (auto it = tx.pending.begin(); it != tx.pending.end(); ++it) {
    std::optional<std::string> text;
    if (auto* node = std::get_if<PendingNode>(&*it)) {
      // A new node skips the embedder only when its own staged embedding is of the embedder's
      // model. Without an embedder, has_own is false, so every new node's summary is still passed
      // to embed_summaries.
      const bool has_own = options.embedder && node->embedding &&
                           node->embedding->model == options.embedder->model();
      if (!has_own) text = node->node.summary;
    } else if (auto* update = std::get_if<PendingUpdate>(&*it)) {
      // An update with summary None keeps the old text and one with "" clears it, so neither is
      // sent to the embedder.
      if (update->summary && !update->summary->empty()) text = update->summary;
    }
    if (!text) continue;
    summaries.push_back(std::move(text));
    owners.push_back(it);
  }
  // Indexed by position in owners, one optional per summary; an empty entry attaches nothing. On
  // failure, tx has not been changed yet.
  auto embedded = embed_summaries(options, summaries);
  if (!embedded) return nullptr;
  for (size_t i = 0; i < owners.size(); ++i) {
    if (!(*embedded)[i]) continue;
    const StableId id = std::holds_alternative<PendingNode>(*owners[i])
                            ? std::get<PendingNode>(*owners[i]).node.id
                            : std::get<PendingUpdate>(*owners[i]).id;
    // Inserting right after the owner keeps each embedding behind the write that creates or
    // updates its node. For example, pending [add A, update B] becomes [add A, emb A, update B,
    // emb B].
    tx.pending.insert(std::next(owners[i]), PendingEmbedding{id, std::move(*(*embedded)[i])});
  }
  std::optional<StableId> missing;
  std::optional<LengthConflict> conflict;
  auto outcome = write<bool>(
      *tx.cell, write_options(tx.author, tx.message),
      [&](Transaction& core, const ReadonlyRepo& current) -> Result<std::optional<bool>> {
        // From here on the pending list is empty, whatever happens next.
        std::list<PendingWrite> taken = std::exchange(tx.pending, {});
        tx.last_added = nullptr;
        tx.staged.clear();
        tx.staged_lengths.clear();
        // Every vector's length against its model's at the head the commit goes on.
        std::vector<const Embedding*> vectors;
        for (const PendingWrite& w : taken) {
          if (auto* node = std::get_if<PendingNode>(&w); node && node->embedding)
            vectors.push_back(&*node->embedding);
          if (auto* attached = std::get_if<PendingEmbedding>(&w))
            vectors.push_back(&attached->embedding);
        }
        // Returning an empty optional declines the write: nothing is committed, and the reason is
        // kept in `conflict` or `missing` to be raised once write has returned.
        VESK_TRY(clash, find_length_conflict(current, tx.cell->vector_cache.get(), vectors));
        if (clash) {
          conflict = std::move(clash);
          return std::optional<bool>();
        }
        // stage_pending reports, through `missing` and a false result, a node that the queued
        // writes name but the head lacks.
        VESK_TRY(complete, stage_pending(core, current, taken, missing));
        if (!complete) return std::optional<bool>();
        return true;
      });
  // A length conflict is found before staging, so when both could apply, the conflict is the one
  // raised.
  if (outcome.declined) {
    if (conflict) {
      raise_length_conflict(*conflict);
    } else {
      raise_missing_node(*missing);
    }
    return nullptr;
  }
  // As with a decline, once the callback has run, the pending list is already empty.
  if (!outcome.value) {
    outcome.raise();
    return nullptr;
  }
  // Marked only after success, so a declined or failed commit leaves the transaction open for
  // further writes and another commit.
  tx.committed = true;
  return text_to_py(outcome.op_id->to_text()).release();
}

PyObject* tx_add_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    // Every write method takes exclusive use first. A value's conversion method that calls back
    // into this transaction then fails with RuntimeError instead of changing `pending` mid-call.
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    // Checked before binding, so a committed transaction reports that even when the arguments are
    // also bad.
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kAddNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_ntype, py_summary, py_props, py_content] = *bound;
    auto node = new_node_from_args(tx.cell->options, py_ntype, py_summary, py_props, py_content);
    if (!node) return nullptr;
    std::string id = node->id.to_text();
    // Marks the fresh id as existing for later writes in this transaction, so edges, updates and
    // embeddings may name it before commit.
    tx.staged.insert_or_assign(node->id, true);
    tx.pending.push_back(PendingNode{std::move(*node), std::nullopt});
    // Points into the list; later push_backs and inserts never move std::list elements. Commit
    // resets the pointer when it takes the list.
    tx.last_added = &std::get<PendingNode>(tx.pending.back());
    return text_to_py(id).release();
  });
}

PyObject* tx_add_embedding_f32(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kAddEmbeddingF32>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_model, py_values, py_node] = *bound;
    auto model = str_arg(py_model, "model");
    if (!model) return nullptr;
    auto values = f32_vector_from_py(py_values, "values");
    if (!values) return nullptr;
    std::optional<StableId> node;
    // With `node`, the embedding becomes its own PendingEmbedding queued after all earlier writes.
    // Without it, the embedding is assigned to the latest added node, replacing any it had, so the
    // last call wins.
    if (py_node != nullptr) {
      auto id = id_arg(py_node, "node");
      if (!id) return nullptr;
      auto exists = node_exists(tx, *id);
      if (!exists) return nullptr;
      if (!*exists) {
        raise_missing_node(*id);
        return nullptr;
      }
      node = *id;
    } else if (tx.last_added == nullptr) {
      set_error(PyExc_ValueError, "add_embedding_f32(): call add_node() first");
      return nullptr;
    }
    // The count must fit the 32-bit dim field. Checking it first keeps the uint32_t casts below
    // from wrapping.
    if (values->size() > std::numeric_limits<uint32_t>::max()) {
      set_error(PyExc_ValueError, "vector too long");
      return nullptr;
    }
    if (!check_vector_values(*model, *values)) return nullptr;
    const uint32_t length = uint32_t(values->size());
    auto expected = model_length_for(tx, *model);
    if (!expected) return nullptr;
    // For example, a model whose first queued vector had 384 values refuses a 768-value one,
    // naming both lengths. A model new both here and at the head accepts any length.
    if (*expected && **expected != length) {
      raise_length_conflict({*model, **expected, length});
      return nullptr;
    }
    // try_emplace keeps the first length; any later vector of the model has just been checked
    // equal to it.
    tx.staged_lengths.try_emplace(*model, length);
    std::string bytes = encode_vector_f32(*values);
    Embedding embedding;
    embedding.model = std::move(*model);
    embedding.dtype = Dtype::kF32;
    embedding.dim = uint32_t(values->size());
    embedding.vector = std::move(bytes);
    if (node) {
      tx.pending.push_back(PendingEmbedding{*node, std::move(embedding)});
    } else {
      tx.last_added->embedding = std::move(embedding);
    }
    return PyRef::borrow(Py_None).release();
  });
}

PyObject* tx_update_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kUpdateNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_id, py_summary, py_props] = *bound;
    auto id_text = str_arg(py_id, "id");
    if (!id_text) return nullptr;
    auto id = parse_node_id(*id_text);
    if (!id) return nullptr;
    auto summary = opt_str_arg(py_summary, "summary");
    if (!summary) return nullptr;
    std::optional<Value::Map> props;
    if (py_props != nullptr) {
      auto converted = prop_map_from_py(py_props, "props");
      if (!converted) return nullptr;
      props = std::move(*converted);
    }
    // Checked only after all arguments have converted, so a bad `props` raises its TypeError even
    // for an unknown id. An update leaves `staged` alone, since the node keeps existing.
    auto exists = node_exists(tx, *id);
    if (!exists) return nullptr;
    if (!*exists) {
      raise_missing_node(*id_text);
      return nullptr;
    }
    tx.pending.push_back(PendingUpdate{*id, std::move(*summary), std::move(props)});
    return text_to_py(id->to_text()).release();
  });
}

PyObject* tx_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kDeleteNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_id] = *bound;
    auto id = id_arg(py_id, "id");
    if (!id) return nullptr;
    auto exists = node_exists(tx, *id);
    if (!exists) return nullptr;
    // The removal is queued even when the node does not exist, in which case the call returns
    // False. Marking the id false makes later updates, edges and embeddings naming it in this
    // transaction raise KeyError.
    tx.staged.insert_or_assign(*id, false);
    tx.pending.push_back(PendingNodeRemoval{*id});
    return PyBool_FromLong(*exists ? 1 : 0);
  });
}

PyObject* tx_add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kAddEdge>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_src, py_dst, py_etype, py_props] = *bound;
    auto edge = new_edge_from_args(py_src, py_dst, py_etype, py_props);
    if (!edge) return nullptr;
    // src is checked before dst, so the error names the first missing end. An edge may join nodes
    // added earlier in this same transaction.
    for (const StableId& end : {edge->src, edge->dst}) {
      auto exists = node_exists(tx, end);
      if (!exists) return nullptr;
      if (!*exists) {
        raise_missing_node(end);
        return nullptr;
      }
    }
    std::string id = edge->id.to_text();
    tx.pending.push_back(PendingEdge{std::move(*edge)});
    return text_to_py(id).release();
  });
}

PyObject* tx_remove_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    if (refuse_committed(tx)) return nullptr;
    auto bound = bind<tx_method::kRemoveEdge>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_id] = *bound;
    auto id = id_arg(py_id, "id");
    if (!id) return nullptr;
    // The edge id is not checked against the head or the queued writes; it is queued as given.
    tx.pending.push_back(PendingEdgeRemoval{*id});
    return PyRef::borrow(Py_None).release();
  });
}

PyObject* tx_commit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    // Exclusive use for the whole commit keeps any other call on this object from running during
    // the embedder or the core write.
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    return commit_pending(tx);
  });
}

PyObject* tx_pending_count(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::shared(tx);
    if (!use) return nullptr;
    // Counts list entries. An embedding attached with `node` is its own entry; one attached to the
    // last added node is not.
    return PyLong_FromSize_t(tx.pending.size());
  });
}

PyObject* tx_enter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::shared(tx);
    if (!use) return nullptr;
    // Only reads state, so shared use is enough. Returning the object itself gives the `with ...
    // as tx` target.
    if (tx.committed) {
      set_error(vesk_error_type(),
                "transaction has already been committed; open a new one via "
                "repo.transaction(...)");
      return nullptr;
    }
    return PyRef::borrow(self).release();
  });
}

PyObject* tx_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    auto bound = bind<tx_method::kExit>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_exc_type, py_exc_value, py_traceback] = *bound;
    // A clean exit commits what is pending; an exception in the block (or nothing to
    // write, or an earlier commit) writes nothing and keeps the pending entries.
    if (py_exc_type == nullptr && !tx.committed && !tx.pending.empty()) {
      PyRef op_id = PyRef::steal(commit_pending(tx));
      if (!op_id) return nullptr;
    }
    // Returning False never suppresses the block's exception. A failed commit on a clean exit
    // raises from __exit__ instead, and its op id is discarded on success.
    return PyRef::borrow(Py_False).release();
  });
}

// Entries follow the tx_method declarations; the all-null entry ends the table.
PyMethodDef kTransactionMethods[] = {
    method_def<tx_method::kAddNode>(tx_add_node),
    method_def<tx_method::kAddEmbeddingF32>(tx_add_embedding_f32),
    method_def<tx_method::kUpdateNode>(tx_update_node),
    method_def<tx_method::kDeleteNode>(tx_delete_node),
    method_def<tx_method::kAddEdge>(tx_add_edge),
    method_def<tx_method::kRemoveEdge>(tx_remove_edge),
    method_def<tx_method::kCommit>(tx_commit),
    method_def<tx_method::kPendingCount>(tx_pending_count),
    method_def<tx_method::kEnter>(tx_enter),
    method_def<tx_method::kExit>(tx_exit),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<TransactionPayload>)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};

// Python code cannot call the class; instances come from new_transaction. The type's attributes
// cannot be reassigned.
PyType_Spec kTransactionSpec = {
    .name = "pyvesk.Transaction",
    .basicsize = int(sizeof(Boxed<TransactionPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kTransactionSlots,
};

}  // namespace

PyObject* make_transaction_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kTransactionSpec, nullptr);
}

// The payload starts idle, uncommitted and with nothing pending; new_boxed moves it into the new
// object.
PyRef new_transaction(PyTypeObject* type, std::shared_ptr<RepoCell> cell, std::string author,
                      std::string message) {
  TransactionPayload payload;
  payload.cell = std::move(cell);
  payload.author = std::move(author);
  payload.message = std::move(message);
  return new_boxed(type, std::move(payload));
}

}  // namespace vesk::py
