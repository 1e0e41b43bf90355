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
#include "repo_type.h"

namespace vesk::py {

const char kRestoreNodeDoc[] =
    "restore_node($self, author, message, id, op_id)\n--\n\n"
    "Bring node `id` back as it was at operation `op_id` (as `op_id()` or\n"
    "`history()` give it): its type, summary, properties and content, under\n"
    "the same id, in one commit, whether it was changed since or deleted.\n"
    "Nothing else changes. On a handle with an embedder the summary is\n"
    "embedded again; with a lexical lane it is indexed again. Returns the id.\n"
    "KeyError when the node did not exist at `op_id`; an unknown operation\n"
    "raises ValueError; a pinned handle raises VeskError.";

PyObject* repo_restore_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "message", "id", "op_id"};
    static constexpr Signature kSig{"restore_node", kParams, 4, 4};
    PyObject* bound[4] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto head = node_write_args(bound[0], bound[1], bound[2]);
    if (!head) return nullptr;
    auto op = op_id_arg(bound[3], "op_id");
    if (!op) return nullptr;

    RepoCell& cell = *repo_cell_of(self);
    auto handle = snapshot(cell);
    if (!handle) return nullptr;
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
    if (!*old) {
      set_error(PyExc_KeyError, "no node with id=" + head->id_text + " at operation " +
                                    op->to_text());
      return nullptr;
    }
    Node node = std::move(**old);
    // The embedder and the lexical lane see the node as a new write would.
    auto embedded = embed_summaries(cell.options, {node.summary});
    if (!embedded) return nullptr;
    add_lexical(cell.options, node);

    const CommitOptions options = write_options(std::move(head->author), std::move(head->message));
    auto outcome = write<bool>(
        cell, options, [&](Transaction& tx, const ReadonlyRepo&) -> Result<std::optional<bool>> {
          VESK_TRY(cid, tx.add_node(node));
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
