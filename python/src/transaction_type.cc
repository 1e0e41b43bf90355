#include "transaction_type.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "args.h"
#include "boxed.h"
#include "convert.h"
#include "errors.h"
#include "locked_write.h"
#include "node_args.h"
#include "repo_type.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/repo/transaction.h"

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

constexpr const char kAddNodeDoc[] =
    "add_node($self, ntype, summary=None, props=None, content=None)\n--\n\n"
    "Queue a node for the pending commit. Returns the new UUID string\n"
    "immediately so callers can reference it without waiting for commit.";

constexpr const char kAddEmbeddingDoc[] =
    "add_embedding_f32($self, model, values)\n--\n\n"
    "Attach an f32 embedding to the most recently added node. Errors\n"
    "if called before any `add_node`. The embedding is staged on\n"
    "the pending write and routed into the embedding sidecar at\n"
    "commit time, so the resulting NodeCid is independent of the\n"
    "embedding bytes (and therefore of ORT thread-count drift).";

constexpr const char kCommitDoc[] =
    "commit($self)\n--\n\n"
    "Commit the pending writes. Returns the new op-id CID string.\n"
    "Usually invoked implicitly by the context manager.";

constexpr const char kPendingCountDoc[] = "pending_count($self)\n--\n\n";
constexpr const char kEnterDoc[] = "__enter__($self)\n--\n\n";
constexpr const char kExitDoc[] =
    "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n";

constexpr const char kInUse[] = "Transaction is already in use";

struct PendingNode {
  Node node;
  // The attached embedding, stored under its own model name.
  std::optional<Embedding> embedding;
};

struct TransactionPayload {
  std::shared_ptr<RepoCell> cell;
  std::string author;
  std::string message;
  // A list: staging a node never moves the nodes staged before it.
  std::list<PendingNode> pending;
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
    if (tx.users != 0) return refuse();
    tx.users = -1;
    return std::optional<Use>(std::in_place, tx);
  }
  static std::optional<Use> shared(TransactionPayload& tx) {
    if (tx.users < 0) return refuse();
    ++tx.users;
    return std::optional<Use>(std::in_place, tx);
  }

  explicit Use(TransactionPayload& tx) : tx_(&tx) {}

 private:
  static std::optional<Use> refuse() {
    set_error(PyExc_RuntimeError, kInUse);
    return std::nullopt;
  }
  TransactionPayload* tx_;
};

// The body of commit(): commits the pending nodes as one commit and returns the new
// op id's text (nullptr with an exception set on failure).
// REQUIRES: the caller has exclusive use of `tx`.
PyObject* commit_pending(TransactionPayload& tx) {
  if (tx.committed) {
    set_error(vesk_error_type(), "transaction already committed");
    return nullptr;
  }
  auto outcome = write<bool>(
      *tx.cell, write_options(tx.author, tx.message),
      [&](Transaction& core, const ReadonlyRepo&) -> Result<std::optional<bool>> {
        // From here on the pending list is empty, whatever happens next.
        std::list<PendingNode> taken = std::exchange(tx.pending, {});
        for (PendingNode& entry : taken) {
          VESK_TRY(cid, core.add_node(entry.node));
          if (entry.embedding) {
            std::string model = entry.embedding->model;
            core.add_embedding(cid, std::move(model), std::move(*entry.embedding));
          }
        }
        return true;
      });
  if (!outcome.value) {
    outcome.raise();
    return nullptr;
  }
  tx.committed = true;
  return text_to_py(outcome.op_id->to_text()).release();
}

PyObject* tx_add_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    static constexpr const char* kParams[] = {"ntype", "summary", "props", "content"};
    static constexpr Signature kSig{"add_node", kParams, 1, 4};
    PyObject* bound[4] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto node = new_node_from_args(tx.cell->options, bound[0], bound[1], bound[2], bound[3]);
    if (!node) return nullptr;
    std::string id = node->id.to_text();
    tx.pending.push_back(PendingNode{std::move(*node), std::nullopt});
    return text_to_py(id).release();
  });
}

PyObject* tx_add_embedding_f32(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::exclusive(tx);
    if (!use) return nullptr;
    static constexpr const char* kParams[] = {"model", "values"};
    static constexpr Signature kSig{"add_embedding_f32", kParams, 2, 2};
    PyObject* bound[2] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto model = str_arg(bound[0], "model");
    if (!model) return nullptr;
    auto values = f32_vector_from_py(bound[1], "values");
    if (!values) return nullptr;
    if (tx.pending.empty()) {
      set_error(PyExc_ValueError, "add_embedding_f32(): call add_node() first");
      return nullptr;
    }
    PendingNode& last = tx.pending.back();
    if (values->size() > std::numeric_limits<uint32_t>::max()) {
      set_error(PyExc_ValueError, "vector too long");
      return nullptr;
    }
    std::string bytes = encode_vector_f32(*values);
    Embedding embedding;
    embedding.model = std::move(*model);
    embedding.dtype = Dtype::kF32;
    embedding.dim = uint32_t(values->size());
    embedding.vector = std::move(bytes);
    last.embedding = std::move(embedding);
    return PyRef::borrow(Py_None).release();
  });
}

PyObject* tx_commit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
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
    return PyLong_FromSize_t(tx.pending.size());
  });
}

PyObject* tx_enter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionPayload& tx = tx_of(self);
    auto use = Use::shared(tx);
    if (!use) return nullptr;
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
    static constexpr const char* kParams[] = {"exc_type", "exc_value", "traceback"};
    static constexpr Signature kSig{"__exit__", kParams, 0, 3};
    PyObject* bound[3] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    // A clean exit commits what is pending; an exception in the block (or nothing to
    // write, or an earlier commit) writes nothing and keeps the pending entries.
    if (bound[0] == nullptr && !tx.committed && !tx.pending.empty()) {
      PyRef op_id = PyRef::steal(commit_pending(tx));
      if (!op_id) return nullptr;
    }
    return PyRef::borrow(Py_False).release();
  });
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kTransactionMethods[] = {
    {"add_node", as_py_cfunction(tx_add_node), kKeywords, kAddNodeDoc},
    {"add_embedding_f32", as_py_cfunction(tx_add_embedding_f32), kKeywords, kAddEmbeddingDoc},
    {"commit", tx_commit, METH_NOARGS, kCommitDoc},
    {"pending_count", tx_pending_count, METH_NOARGS, kPendingCountDoc},
    {"__enter__", tx_enter, METH_NOARGS, kEnterDoc},
    {"__exit__", as_py_cfunction(tx_exit), kKeywords, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<TransactionPayload>)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};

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

PyRef new_transaction(PyTypeObject* type, std::shared_ptr<RepoCell> cell, std::string author,
                      std::string message) {
  TransactionPayload payload;
  payload.cell = std::move(cell);
  payload.author = std::move(author);
  payload.message = std::move(message);
  return new_boxed(type, std::move(payload));
}

}  // namespace vesk::py
