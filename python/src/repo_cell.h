// RepoCell: the lock-protected cell holding a Python `Repo`'s current repository handle.
//
// The cell also carries the handle's options (handle_options.h), fixed at open.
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

#include "errors.h"
#include "handle_options.h"
#include "prolly/shared_chunk_cache.h"
#include "repo/readonly_repo.h"

namespace vesk::py {

struct RepoCell {
  // `chunk_cache` is shared with the cells of other handles on the same block store
  // (a Repo and the handles `at` pins from it); a new one when none is given.
  explicit RepoCell(ReadonlyRepo initial, HandleOptions opened_with = {},
                    std::shared_ptr<prolly::SharedChunkCache> chunk_cache = nullptr)
      : options(std::move(opened_with)),
        chunks(chunk_cache ? std::move(chunk_cache)
                           : std::make_shared<prolly::SharedChunkCache>()),
        repo(std::move(initial)) {}

  // How the handle was opened; never changes, so it is read without the lock.
  const HandleOptions options;
  // Decoded chunks of this repository's trees, kept for point reads by id (get,
  // get_many); bounded, and never stale since chunks are keyed by content. Every handle
  // of the cell reads from the same block store, so one cache serves them all.
  // Thread-safe on its own; read without the cell lock.
  const std::shared_ptr<prolly::SharedChunkCache> chunks;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  ReadonlyRepo repo;      // guarded by mutex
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

// Raises VeskError saying that the handle is pinned to the past at operation `op_id`
// and so refuses writes.
void raise_pinned(const Cid& op_id);

// The read frame's copy: the current handle, copied under the lock (which is released
// again before returning). A poisoned cell raises as raise_poisoned() does.
[[nodiscard]] PyResult<ReadonlyRepo> snapshot(RepoCell& cell);

}  // namespace vesk::py
