// RepoCell: the lock-protected cell holding a Python `Repo`'s current repository handle.
//
// The cell also carries the handle's options (handle_options.h), fixed at open, and
// the dense-index cache (vector_cache.h) every retrieval through it reads and fills; the
// cache works in the background (it makes a new head's indexes after each write).
// The cache's entries are keyed by content, so it stays valid as the handle changes.
//
// A Repo and every Transaction opened from it share one cell (std::shared_ptr); it
// lives as long as the last of them, and so do the handle and the stores it holds.
// The handle in the cell changes only by a successful write, which replaces it whole;
// a reader copies it (a copy shares everything) and works on its copy.
//
// The lock is a mutex with a poisoned state: a thread that leaves a CellLock scope by
// an exception (a fatal failure in the middle of a write) marks the cell poisoned, and
// every later attempt to use it reports that instead of entering.
//
// Thread rules, which keep the lock free of deadlocks with the interpreter lock:
// - take a CellLock only while holding the interpreter lock, and keep holding that for
//   as long as the CellLock lives;
// - never run Python code (and so never let go of the interpreter lock) while holding
//   a CellLock: convert arguments before, build Python results after.
// Every holder of the cell lock therefore holds the interpreter lock too, and no holder
// ever waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "errors.h"
#include "handle_options.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/prolly/chunk_cache_handle.h"

namespace vesk::py {

// The dense-index cache of a newly opened handle: indexes made in the background, an
// approximate index from `options.ann_threshold` rows.
std::shared_ptr<VectorIndexCache> new_vector_cache(const HandleOptions& options);

struct RepoCell {
  // `vector_cache` and `chunk_cache` are shared with the cells of other handles on the
  // same block store (a Repo and the handles `at` pins from it); new ones when null.
  explicit RepoCell(ReadonlyRepo initial, HandleOptions opened_with = {},
                    std::shared_ptr<VectorIndexCache> vector_cache_of = nullptr,
                    std::shared_ptr<prolly::SharedChunkCache> chunk_cache = nullptr)
      : options(std::move(opened_with)),
        vector_cache(vector_cache_of ? std::move(vector_cache_of) : new_vector_cache(options)),
        chunks(chunk_cache ? std::move(chunk_cache) : prolly::make_shared_chunk_cache()),
        repo(std::move(initial)) {}

  // How the handle was opened; never changes, so it is read without the lock.
  const HandleOptions options;
  // Thread-safe on its own; never null, never replaced.
  const std::shared_ptr<VectorIndexCache> vector_cache;
  // Decoded chunks of this repository's trees, kept for point reads by id (get,
  // get_many); bounded, and never stale since chunks are keyed by content. Every handle
  // of the cell reads from the same block store, so one cache serves them all.
  // Thread-safe on its own; read without the cell lock; never null, never replaced.
  const std::shared_ptr<prolly::SharedChunkCache> chunks;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  // Set by Repo.close(): `repo` then holds an empty in-memory placeholder, so the
  // stores (and a repository file's lock) are released; every later use raises
  // raise_closed().
  bool closed = false;    // guarded by mutex
  ReadonlyRepo repo;      // guarded by mutex
  // The cells of the handles `at` pinned from this one; they close with it.
  std::vector<std::weak_ptr<RepoCell>> pinned_cells;  // guarded by mutex
};

// Holds a cell's lock for one scope (waiting for it if need be). Not copyable or
// movable: the scope it lives in is the scope the lock is held for.
class CellLock {
 public:
  explicit CellLock(RepoCell& cell);
  // Releases the lock; poisons the cell first when the scope is left by an exception.
  ~CellLock();
  CellLock(const CellLock&) = delete;
  CellLock& operator=(const CellLock&) = delete;

  // False when an earlier holder poisoned the cell: the caller must not use it and
  // should raise with raise_poisoned().
  [[nodiscard]] bool usable() const { return !cell_.poisoned; }
  // True once Repo.close() closed the cell: the caller must not use it and should
  // raise with raise_closed(). Checked before usable().
  [[nodiscard]] bool closed() const { return cell_.closed; }
  // The current handle. REQUIRES usable().
  const ReadonlyRepo& current() const { return cell_.repo; }
  // Makes `next` the current handle. REQUIRES usable().
  void replace(ReadonlyRepo next) { cell_.repo = std::move(next); }

 private:
  RepoCell& cell_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_at_entry_;
};

// Raises VeskError "internal repo mutex was poisoned by a previous panic".
void raise_poisoned();

// Raises VeskError "repository is closed".
void raise_closed();

// Raises VeskError saying that the handle was opened with readonly=True.
void raise_readonly();

// Raises VeskError saying that the handle is pinned to the past at operation `op_id`
// and so refuses writes.
void raise_pinned(const Cid& op_id);

// For writes that check before they start (they run work before the write frame's own
// check): raises as raise_readonly() or raise_pinned(handle's operation) does and returns
// true when the cell takes no writes.
bool refuse_writes(const RepoCell& cell, const ReadonlyRepo& handle);

// What a handle that follows other processes' heads does before a call.
enum class Follow {
  // Reads: move to the repository's heads, merging several as opening does, so the
  // read sees every process's commits.
  kRead,
  // Writes: move only when the heads moved to one operation; with several heads the
  // write lands on the handle's own state and the next read or refresh merges. A
  // fork costs nothing then, while a merge before every write would make writers that
  // commit at once merge each other's commits at every call.
  kWrite,
};

// Moves the current handle of `lock`'s cell to the repository's heads as `mode` says
// when they are no longer the handle's operation: one read of the heads when nothing
// moved. Does nothing for a cell that does not follow heads (HandleOptions::follow_heads)
// or is pinned. REQUIRES usable(). Runs no Python code; call it with the interpreter
// lock released where it may wait for a server.
[[nodiscard]] Status follow_heads(CellLock& lock, const RepoCell& cell, Follow mode);
// Has the cell's dense-index cache make the indexes it serves for `next`, a handle the
// cell moves to without writing (another process wrote), in the background.
void prepare_followed(const RepoCell& cell, const ReadonlyRepo& next);

// The read frame's copy: the current handle, copied under the lock (which is released
// again before returning); a cell that follows heads catches up first (follow_heads,
// with the interpreter lock released), and a failure to read the heads raises as its
// kind says. A closed cell raises as raise_closed() does, a poisoned one as
// raise_poisoned() does.
[[nodiscard]] PyResult<ReadonlyRepo> snapshot(RepoCell& cell);

}  // namespace vesk::py
