/*
 * Implements Repo.restore_node. It reads a node as it was at a given operation and writes it back
 * as a new version on the current state. The past state is loaded from a snapshot of the handle,
 * and the summary is embedded as a normal write would embed it. The node and any embedding are
 * then added in one transaction through write, and the node id is returned as text. Pinned handles
 * refuse before anything is read.
 */
#include "repo_restore.h"

#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "locked_write.h"
#include "node_args.h"
#include "node_extras.h"
#include "repo_history.h"
#include "repo_methods.h"
#include "repo_object.h"

namespace vesk::py {

PyObject* repo_restore_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kRestoreNode>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_message, py_id, py_op_id] = *bound;
    auto head = node_write_args(py_author, py_message, py_id);
    if (!head) return nullptr;
    auto op = op_id_arg(py_op_id, "op_id");
    if (!op) return nullptr;

    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    if (!handle) return nullptr;
    // Checked before loading the past state, since a pinned handle could not take the write below
    // anyway.
    if (cell.options.pinned) {
      raise_pinned(handle->op_id());
      return nullptr;
    }
    auto then = load_pinned(*handle, *op);
    if (!then) return nullptr;
    auto old = then->get_node(head->id);
    if (!old) {
      raise_error(old.error());
      return nullptr;
    }
    // The lookup succeeded, but the node did not exist at that operation.
    if (!*old) {
      raise_missing_node(head->id_text, " at operation " + op->to_text());
      return nullptr;
    }
    Node node = std::move(**old);
    // The embedder and the lexical lane see the node as a new write would.
    auto embedded = embed_summaries(cell.options, {node.summary});
    if (!embedded) return nullptr;

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    auto outcome = write<bool>(
        cell, options, [&](Transaction& tx, const ReadonlyRepo&) -> Result<std::optional<bool>> {
          VESK_TRY(cid, tx.add_node(node));
          // There is one entry per summary passed in. An empty entry means no embedding is
          // produced, so only the node is written.
          if (auto& e = embedded->front()) {
            std::string model = e->model;
            tx.add_embedding(cid, std::move(model), std::move(*e));
          }
          return true;
        });
    if (!outcome.value) {
      outcome.raise();
      return nullptr;
    }
    return text_to_py(head->id.to_text()).release();
  });
}

}  // namespace vesk::py
