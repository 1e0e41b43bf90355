// HandleOptions: the settings a Python `Repo` handle was opened with. They are fixed
// when the handle is opened (Repo.open, Repo.open_or_init, Repo.init_memory) and live in the
// handle's RepoCell, so every Transaction opened from the Repo sees the same ones.
//
// One plain struct on purpose: a new option is one more member with its default (the
// default being how Repo.open_or_init and Repo.init_memory behave, which take no
// options) plus its reader below.
//
// Thread rules: immutable once the cell is made, except `embedder`, which Repo.reembed
// replaces; readable from any thread. `embedder` is read and replaced only with the
// interpreter lock held, and a caller copies the pointer before it runs the embedder
// (which runs Python code, during which another thread may replace it). The readers that
// consult the benchmark switch need the interpreter lock (bench_switch.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "py_ref.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk::py {

// The caller's embedding function as the core's Embedder (callbacks.h). Holds a
// reference to the callable: destroy only with the interpreter lock held (the RepoCell
// that owns it is released by Python objects).
class PyEmbedder;

struct HandleOptions {
  // Keep the caller's `ntype` in commit_node / add_node and honour `label` in query /
  // retrieve. Off for init_memory / open_or_init (the benchmark switch decides there);
  // on by default for Repo.open.
  bool typed = false;
  // Repo.open(embedder=(model, fn)): summaries of nodes committed without an embedding
  // under `model` are embedded at commit, and text queries are embedded. Replaced by a
  // completed Repo.reembed (see the thread rules above).
  mutable std::shared_ptr<const PyEmbedder> embedder;
  // Repo.open(lexical=...): the Snowball language of the built-in lexical lane, which
  // indexes every committed node and runs on text queries; unset: no lexical lane.
  std::optional<std::string> lexical;
  // Repo.open(analysis=...): the analysis the lexical lane writes new vectors with
  // (lexical/analyzer.h). Under the simple analysis a node already moved to the unicode
  // one keeps it when rewritten (apply_lexical).
  LexicalAnalysis analysis = LexicalAnalysis::kSimple;
  // A handle pinned at an earlier operation (Repo.at): reads answer as of then and every
  // write is refused (raise_pinned, repo_cell.h).
  bool pinned = false;
  // Repo.open(sync="auto") on a repository that other processes write (PostgreSQL):
  // every read and write first compares the repository's heads with the handle's and
  // moves the handle to them (merging several) when they moved.
  bool follow_heads = false;
  // Opened by Repo.open: a search before the first commit answers with no items.
  bool opened = false;
  // Repo.open(timestamps=True): every node a write creates gets "vesk:created_at", every
  // node it updates "vesk:updated_at", both the commit's time (Transaction::stamp_times).
  bool stamp_times = false;
  // Repo.open(path, readonly=True): a reader beside another process's writer; every
  // write is refused (raise_readonly, repo_cell.h).
  bool readonly = false;
  // Repo.open(ann_threshold=...): the rows a model's dense index needs before searches
  // use an approximate index (0: never; VectorIndexCache::set_ann_threshold).
  size_t ann_threshold = kDefaultAnnThreshold;
};

// Whether writes keep the caller's node type and reads honour `label`: the handle is
// typed, or the benchmark switch is on.
bool honours_types(const HandleOptions& options);

// The type label a new node gets: `requested` when honours_types(options), else "Node".
std::string node_type_for(const HandleOptions& options, std::string requested);

}  // namespace vesk::py
