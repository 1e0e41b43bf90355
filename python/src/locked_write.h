// A write to a Python Repo's repository under its cell lock: a core transaction opened on
// the cell's current handle, filled by the caller, committed, and the new handle swapped
// into the cell. Every Python-level write goes through `write`, so the lock and poisoning
// rules (repo_cell.h) live in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "repo_cell.h"
#include "vesk/repo/transaction.h"

namespace vesk::py {

// Microseconds since the Unix epoch by the system clock, as commits record their time.
inline uint64_t now_micros() {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return since < 0 ? 0 : uint64_t(since);
}

// The options every commit from Python uses: the clock's time, the given author and
// message, no linearisation, a fresh change id.
inline CommitOptions write_options(std::string author, std::string message) {
  CommitOptions options;
  options.author = std::move(author);
  options.message = std::move(message);
  return options;
}

// The outcome of a write under the lock: a value, or the core error that stopped it
// (raised once the lock is released), or a poisoned cell, or a cell pinned to the past
// (which takes no writes), or a write that its staging step declined (nothing committed).
template <class T>
struct WriteOutcome {
  std::optional<T> value;
  std::optional<Cid> op_id;  // the new head operation, with a value
  std::optional<Error> error;
  bool poisoned = false;
  bool closed = false;
  bool readonly = false;
  std::optional<Cid> pinned_at;  // the operation a pinned cell is held at
  bool declined = false;

  // Raises what stopped the write. REQUIRES: !value && !declined.
  void raise() const {
    if (closed) {
      raise_closed();
    } else if (readonly) {
      raise_readonly();
    } else if (poisoned) {
      raise_poisoned();
    } else if (pinned_at) {
      raise_pinned(*pinned_at);
    } else {
      raise_error(*error);
    }
  }
};

// Whether a write may go ahead under `lock`; otherwise records in `out` why not.
template <class T>
bool writable(const CellLock& lock, const RepoCell& cell, WriteOutcome<T>& out) {
  if (lock.closed()) {
    out.closed = true;
    return false;
  }
  if (cell.options.readonly) {
    out.readonly = true;
    return false;
  }
  if (!lock.usable()) {
    out.poisoned = true;
    return false;
  }
  if (cell.options.pinned) {
    out.pinned_at = lock.current().op_id();
    return false;
  }
  return true;
}

// After a write: has the cell's dense-index cache make `next`'s indexes in the
// background (for the models the write embedded and those the cache already serves), so
// the next retrieval does not make them.
inline void prepare_dense(RepoCell& cell, const ReadonlyRepo& next,
                          std::vector<std::string> embedded) {
  if (next.head_commit())
    cell.vector_cache->prepare(next.blockstore(), next.head_commit(), std::move(embedded));
}

// Opens a core transaction on the cell's current handle (moved to the repository's head
// first when the cell follows heads: follow_heads, Follow::kWrite), lets `stage` fill it, commits
// it and swaps the new handle in, all under the cell lock. `stage(tx, current)` returns
// Result<std::optional<T>>: the value the write reports on success, or nothing to stop
// without committing. Runs no Python code.
template <class T, class Stage>
WriteOutcome<T> write(RepoCell& cell, const CommitOptions& options, Stage&& stage) {
  WriteOutcome<T> out;
  CellLock lock(cell);
  if (!writable(lock, cell, out)) return out;
  if (auto followed = follow_heads(lock, cell, Follow::kWrite); !followed) {
    out.error = std::move(followed).error();
    return out;
  }
  Transaction tx(lock.current());
  // A handle that stamps times stamps every node of the commit with the commit's time.
  CommitOptions timed = options;
  if (cell.options.stamp_times) {
    if (!timed.time) timed.time = now_micros();
    tx.stamp_times(*timed.time);
  }
  // A handle with a lexical lane indexes every node it writes for it.
  if (cell.options.lexical)
    tx.index_lexically(LexicalIndexing{*cell.options.lexical, cell.options.analysis});
  Result<std::optional<T>> staged = stage(tx, lock.current());
  if (!staged) {
    out.error = std::move(staged).error();
    return out;
  }
  if (!staged->has_value()) {
    out.declined = true;
    return out;
  }
  std::vector<std::string> embedded = tx.staged_models();
  auto next = std::move(tx).commit(timed);
  if (!next) {
    out.error = std::move(next).error();
    return out;
  }
  out.op_id = next->op_id();
  prepare_dense(cell, *next, std::move(embedded));
  lock.replace(std::move(*next));
  out.value = std::move(**staged);
  return out;
}

// A write that makes the new handle itself rather than through a Transaction: under the
// cell lock, `make(current)` returns Result<ReadonlyRepo>, the handle to swap in. The
// outcome's value is the new handle's operation id. Runs no Python code.
template <class Make>
WriteOutcome<Cid> write_handle(RepoCell& cell, Make&& make) {
  WriteOutcome<Cid> out;
  CellLock lock(cell);
  if (!writable(lock, cell, out)) return out;
  if (auto followed = follow_heads(lock, cell, Follow::kWrite); !followed) {
    out.error = std::move(followed).error();
    return out;
  }
  Result<ReadonlyRepo> next = make(lock.current());
  if (!next) {
    out.error = std::move(next).error();
    return out;
  }
  out.op_id = next->op_id();
  out.value = next->op_id();
  prepare_dense(cell, *next, {});
  lock.replace(std::move(*next));
  return out;
}

}  // namespace vesk::py
