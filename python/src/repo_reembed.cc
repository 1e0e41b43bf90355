#include "repo_reembed.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "callbacks.h"
#include "convert.h"
#include "embedding_checks.h"
#include "errors.h"
#include "gil.h"
#include "locked_write.h"
#include "node_extras.h"
#include "repo_methods.h"
#include "repo_object.h"
#include "vesk/repo/embedding_gaps.h"

namespace vesk::py {

namespace {

// What one run is asked to do, checked before anything is read.
struct ReembedArgs {
  std::string author;
  std::string model;
  PyObject* fn = nullptr;        // borrowed from the call
  size_t batch = 1000;
  PyObject* progress = nullptr;  // borrowed from the call; null: none
};

PyResult<ReembedArgs> reembed_args(std::span<PyObject* const> bound) {
  ReembedArgs out;
  auto author = str_arg(bound[0], "author");
  if (!author) return py_error();
  auto model = str_arg(bound[1], "model");
  if (!model) return py_error();
  if (model->empty()) {
    set_error(PyExc_ValueError, "argument 'model': the model name is empty");
    return py_error();
  }
  if (!PyCallable_Check(bound[2])) {
    raise_argument_type_error("fn", "a callable", bound[2]);
    return py_error();
  }
  if (bound[3] != nullptr) {
    auto batch = usize_arg(bound[3], "batch");
    if (!batch) return py_error();
    if (*batch == 0) {
      set_error(PyExc_ValueError, "argument 'batch': must be at least 1, got 0");
      return py_error();
    }
    out.batch = *batch;
  }
  if (bound[4] != nullptr && !PyCallable_Check(bound[4])) {
    raise_argument_type_error("progress", "a callable or None", bound[4]);
    return py_error();
  }
  out.author = std::move(*author);
  out.model = std::move(*model);
  out.fn = bound[2];
  out.progress = bound[4];
  return out;
}

// Runs `read` (core work returning Result<T>) with the interpreter lock released;
// raises its error.
template <class T, class Read>
PyResult<T> without_lock(Read&& read) {
  std::optional<Result<T>> got;
  {
    GilRelease released;
    got = read();
  }
  if (!*got) {
    raise_error(got->error());
    return py_error();
  }
  return std::move(**got);
}

// One batch's embeddings from `fn`, checked as every written vector is.
PyResult<std::vector<Embedding>> embed_batch(const ReembedArgs& a,
                                             const std::vector<std::string>& texts) {
  auto vectors = call_embedder(a.fn, texts);
  if (!vectors) return py_error();
  std::vector<Embedding> out;
  out.reserve(vectors->size());
  for (const auto& v : *vectors) {
    if (!check_vector_values(a.model, v)) return py_error();
    out.push_back(f32_embedding(a.model, v));
  }
  return out;
}

// Commits the embeddings of the gaps whose node is still at the version they were read
// for; returns how many it wrote (0: nothing committed) and counts the others in
// `moved` (their new version is picked up by a later pass).
PyResult<size_t> commit_batch(RepoCell& cell, const ReembedArgs& a,
                              std::span<const EmbeddingGap> gaps,
                              std::vector<Embedding> embeddings, size_t& moved) {
  std::optional<LengthConflict> conflict;
  const CommitOptions options = write_options(a.author, "reembed " + a.model);
  auto outcome = write<size_t>(
      cell, options,
      [&](Transaction& tx, const ReadonlyRepo& current) -> Result<std::optional<size_t>> {
        std::vector<const Embedding*> vectors;
        for (const auto& e : embeddings) vectors.push_back(&e);
        VESK_TRY(clash, find_length_conflict(current, cell.vector_cache.get(), vectors));
        if (clash) {
          conflict = std::move(clash);
          return std::optional<size_t>();
        }
        size_t written = 0;
        for (size_t i = 0; i < gaps.size(); ++i) {
          VESK_TRY(now, current.node_cid(gaps[i].id));
          if (!now || *now != gaps[i].version) {
            ++moved;
            continue;
          }
          tx.add_embedding(gaps[i].version, a.model, std::move(embeddings[i]));
          ++written;
        }
        if (written == 0) return std::optional<size_t>();
        return std::optional<size_t>(written);
      });
  if (conflict) {
    raise_length_conflict(*conflict);
    return py_error();
  }
  if (outcome.declined) return size_t{0};
  if (!outcome.value) {
    outcome.raise();
    return py_error();
  }
  return *outcome.value;
}

PyResult<void> report(PyObject* progress, size_t done, size_t total) {
  if (progress == nullptr) return {};
  PyRef result = PyRef::steal(PyObject_CallFunction(progress, "nn", Py_ssize_t(done),
                                                    Py_ssize_t(total)));
  if (!result) return py_error();
  return {};
}

// A pass lists the gaps once and works through them; a node rewritten by another writer
// between the listing and its batch's commit is left to the next pass, and there are at
// most this many, so that a writer that keeps rewriting a node cannot keep the call
// running.
constexpr int kMaxPasses = 3;

}  // namespace

PyObject* repo_reembed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<repo_method::kReembed>(args, kwargs);
    if (!bound) return nullptr;
    auto a = reembed_args(*bound);
    if (!a) return nullptr;

    RepoCell& cell = *repo_cell_of(self);
    auto first = snapshot(cell);
    if (!first || refuse_writes(cell, *first)) return nullptr;
    size_t done = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      auto handle = snapshot(cell);
      if (!handle) return nullptr;
      auto gaps = without_lock<std::vector<EmbeddingGap>>(
          [&] { return embedding_gaps(*handle, a->model); });
      if (!gaps) return nullptr;
      if (gaps->empty()) break;
      const size_t total = done + gaps->size();
      size_t moved = 0;
      for (size_t start = 0; start < gaps->size(); start += a->batch) {
        const std::span<const EmbeddingGap> batch(
            gaps->data() + start, std::min(a->batch, gaps->size() - start));
        auto texts = without_lock<std::vector<std::string>>(
            [&] { return gap_summaries(*handle->blockstore(), batch); });
        if (!texts) return nullptr;
        auto embeddings = embed_batch(*a, *texts);
        if (!embeddings) return nullptr;
        auto written = commit_batch(cell, *a, batch, std::move(*embeddings), moved);
        if (!written) return nullptr;
        done += *written;
        if (!report(a->progress, done, total)) return nullptr;
        if (PyErr_CheckSignals() != 0) return nullptr;
      }
      if (moved == 0) break;
    }
    cell.options.embedder =
        std::make_shared<const PyEmbedder>(a->model, PyRef::borrow(a->fn));
    return PyLong_FromSize_t(done);
  });
}

}  // namespace vesk::py
