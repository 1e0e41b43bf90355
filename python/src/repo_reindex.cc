/*
 * Implements Repo.reindex_lexical. After the arguments are checked and the handle is confirmed to
 * have a lexical lane, the candidate nodes are listed once on a snapshot with the interpreter lock
 * released. They are then staged and committed in batches through write_handle, one commit per
 * batch. A batch whose nodes no longer need moving stages nothing and leaves the state unchanged.
 * The return value counts the nodes actually staged.
 */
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
#include "repo_methods.h"
#include "repo_object.h"
#include "repo_open.h"
#include "vesk/repo/lexical_reindex.h"

namespace vesk::py {

namespace {

// The commit message used for every batch.
constexpr const char kReindexMessage[] = "reindex_lexical";

// The nodes to move, listed on a copy of the handle without the interpreter lock.
PyResult<std::vector<StableId>> candidates(RepoCell& cell, LexicalAnalysis analysis) {
  auto handle = snapshot(cell);
  if (!handle) return py_error();
  // Starts as an empty list only so that it can be assigned inside the unlocked block.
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
    auto bound = bind<repo_method::kReindexLexical>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_author, py_analysis, py_batch, py_progress] = *bound;
    auto author = str_arg(py_author, "author");
    if (!author) return nullptr;
    // Used when no analysis argument is given.
    LexicalAnalysis analysis = LexicalAnalysis::kUnicode;
    if (py_analysis != nullptr) {
      auto given = analysis_arg(py_analysis, "analysis");
      if (!given) return nullptr;
      analysis = *given;
    }
    size_t batch = 1000;
    if (py_batch != nullptr) {
      auto given = usize_arg(py_batch, "batch");
      if (!given) return nullptr;
      if (*given == 0) {
        set_error(PyExc_ValueError, "argument 'batch': must be at least 1, got 0");
        return nullptr;
      }
      batch = *given;
    }
    PyObject* progress = py_progress;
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
    // Copied once from the options so that every batch uses the same language.
    const std::string language = *cell.options.lexical;

    auto ids = candidates(cell, analysis);
    if (!ids) return nullptr;
    const size_t total = ids->size();
    size_t moved = 0;
    // With total 2500 and batch 1000, the parts are [0,1000), [1000,2000) and [2000,2500), giving
    // three commits. With no candidates, the loop is skipped and 0 is returned.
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
      // Can end below total when nodes changed or were removed between the listing and their
      // batch.
      moved += staged;
      done = end;
      if (progress != nullptr) {
        // The format "KK" passes unsigned long long values, so progress receives done and total as
        // Python ints after each batch.
        PyRef result = PyRef::steal(PyObject_CallFunction(
            progress, "KK", (unsigned long long)done, (unsigned long long)total));
        if (!result) return nullptr;
      }
    }
    return PyLong_FromSize_t(moved);
  });
}

}  // namespace vesk::py
