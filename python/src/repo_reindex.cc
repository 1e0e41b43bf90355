#include "repo_reindex.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "py_ref.h"
#include "repo_open.h"
#include "repo_type.h"
#include "vesk/repo/lexical_reindex.h"

namespace vesk::py {

const char kReindexLexicalDoc[] =
    "reindex_lexical($self, author, *, analysis=\"unicode\", batch=1000, progress=None)\n"
    "--\n\n"
    "Move every node of the repository to one lexical analysis (\"unicode\"\n"
    "or \"simple\", see `Repo.open`): each node at the head whose lexical\n"
    "vector is of the other analysis, or that has no sparse vector, is\n"
    "indexed again from its summary and text properties with the handle's\n"
    "language; nothing else about it changes (its embeddings stay with it,\n"
    "its times are not stamped). A node whose sparse vector is of a\n"
    "vocabulary of your own is left alone. One commit per `batch` nodes\n"
    "(message \"reindex_lexical\"): an interrupted run keeps the batches it\n"
    "committed, and running it again finishes the rest. `progress(done,\n"
    "total)` is called after each batch; an exception it raises stops the\n"
    "run there and propagates. Returns the number of nodes moved.\n"
    "A handle without a lexical lane raises ValueError; `batch` must be at\n"
    "least 1; a pinned or read-only handle raises VeskError.";

namespace {

constexpr const char kReindexMessage[] = "reindex_lexical";

// The nodes to move, listed on a copy of the handle without the interpreter lock.
PyResult<std::vector<StableId>> candidates(RepoCell& cell, LexicalAnalysis analysis) {
  auto handle = snapshot(cell);
  if (!handle) return py_error();
  Result<std::vector<StableId>> ids = std::vector<StableId>();
  {
    GilRelease unlocked;
    ids = lexical_reindex_candidates(*handle, analysis);
  }
  if (!ids) {
    raise_error(ids.error());
    return py_error();
  }
  return std::move(*ids);
}

}  // namespace

PyObject* repo_reindex_lexical(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"author", "analysis", "batch", "progress"};
    static constexpr Signature kSig{"reindex_lexical", kParams, 1, 1};
    PyObject* bound[4] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto author = str_arg(bound[0], "author");
    if (!author) return nullptr;
    LexicalAnalysis analysis = LexicalAnalysis::kUnicode;
    if (bound[1] != nullptr) {
      auto given = analysis_arg(bound[1], "analysis");
      if (!given) return nullptr;
      analysis = *given;
    }
    size_t batch = 1000;
    if (bound[2] != nullptr) {
      auto given = usize_arg(bound[2], "batch");
      if (!given) return nullptr;
      if (*given == 0) {
        set_error(PyExc_ValueError, "argument 'batch': must be at least 1, got 0");
        return nullptr;
      }
      batch = *given;
    }
    PyObject* progress = bound[3];
    if (progress != nullptr && !PyCallable_Check(progress)) {
      raise_argument_type_error("progress", "callable or None", progress);
      return nullptr;
    }
    RepoCell& cell = *repo_cell_of(self);
    if (!cell.options.lexical) {
      set_error(PyExc_ValueError,
                "reindex_lexical(): the handle has no lexical lane; open it with "
                "lexical=True or a language name");
      return nullptr;
    }
    const std::string language = *cell.options.lexical;

    auto ids = candidates(cell, analysis);
    if (!ids) return nullptr;
    const size_t total = ids->size();
    size_t moved = 0;
    for (size_t done = 0; done < total;) {
      const size_t end = std::min(total, done + batch);
      const std::span<const StableId> part(ids->data() + done, end - done);
      size_t staged = 0;
      auto outcome = write_handle(cell, [&](const ReadonlyRepo& current) -> Result<ReadonlyRepo> {
        Transaction tx(current);
        VESK_TRY(n, stage_lexical_reindex(tx, current, part, language, analysis));
        staged = n;
        if (n == 0) return current;  // moved meanwhile, or removed: nothing to commit
        return std::move(tx).commit(write_options(*author, kReindexMessage));
      });
      if (!outcome.value) {
        outcome.raise();
        return nullptr;
      }
      moved += staged;
      done = end;
      if (progress != nullptr) {
        PyRef result = PyRef::steal(PyObject_CallFunction(
            progress, "KK", (unsigned long long)done, (unsigned long long)total));
        if (!result) return nullptr;
      }
    }
    return PyLong_FromSize_t(moved);
  });
}

}  // namespace vesk::py
