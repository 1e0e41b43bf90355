// Owners of LMDB handles: environment, transaction and cursor. They turn the engine's
// lifetime rules into structure, so code above them cannot break those rules:
// - `LmdbEnv` closes its environment exactly once, on destruction; it is move-only.
//   It does not guard against opening one file twice in a process: that is the job of
//   the repository file lock (file_lock.h), which must be held before `open`.
// - `LmdbTxn` aborts on destruction unless it was committed; after `commit` or `abort` it
//   is empty. It is move-only. Read transactions expose only const operations.
// - No engine-owned memory escapes a transaction unmarked: `get` copies the value into a
//   new `Bytes`, `for_each` hands its callback views that are valid only during the
//   call, and `get_view` (for reads in place) returns a view that dies with the
//   transaction.
// - A cursor exists only inside `for_each`, so it is closed before its transaction ends.
//
// Every call returns an LMDB code: MDB_SUCCESS (0), an MDB_* code or an errno value;
// `lmdb_error` turns a code into the store's input/output error. A call on an empty
// handle (never created, or already ended) returns EINVAL instead of touching the engine.
//
// Threads: environments are opened with MDB_NOTLS, so a read transaction may move
// between threads (never used by two at once). A write transaction must stay on the
// thread that began it, and a thread may hold at most one write transaction.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"

namespace vesk {

// The store error for an engine failure: "lmdb: " + the engine's text for `rc`.
Error lmdb_error(int rc);

class LmdbEnv {
 public:
  LmdbEnv() = default;
  ~LmdbEnv();
  LmdbEnv(LmdbEnv&& other) noexcept;
  LmdbEnv& operator=(LmdbEnv&& other) noexcept;
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  // Creates an unopened environment handle (replacing any held one).
  [[nodiscard]] int create();
  // Settings for an unopened environment.
  [[nodiscard]] int set_max_tables(unsigned n);
  [[nodiscard]] int set_max_readers(unsigned n);
  // Sets the map size. Before `open` always allowed; afterwards REQUIRES that no
  // transaction of this environment is active anywhere in the process. Zero adopts the
  // size another process has grown the map to.
  [[nodiscard]] int set_map_size(size_t bytes);
  // Opens `path` (a file, MDB_NOSUBDIR) with `flags` | MDB_NOSUBDIR | MDB_NOTLS.
  // On failure the handle stays unusable; destroying it releases it.
  [[nodiscard]] int open(const char* path, unsigned flags, unsigned mode);
  // The current map size in bytes (0 for an empty handle).
  size_t map_size() const;

  MDB_env* get() const { return env_; }

 private:
  MDB_env* env_ = nullptr;
};

class LmdbTxn {
 public:
  enum class Mode { kRead, kWrite };

  LmdbTxn() = default;
  ~LmdbTxn() { abort(); }
  LmdbTxn(LmdbTxn&& other) noexcept;
  LmdbTxn& operator=(LmdbTxn&& other) noexcept;
  LmdbTxn(const LmdbTxn&) = delete;
  LmdbTxn& operator=(const LmdbTxn&) = delete;

  // Begins a top-level transaction on an opened environment, replacing (aborting) any
  // transaction this object held. MDB_MAP_RESIZED asks the caller to adopt the new map
  // size (LmdbEnv::set_map_size(0) with no transaction active) and begin again.
  [[nodiscard]] int begin(const LmdbEnv& env, Mode mode);
  bool active() const { return txn_ != nullptr; }
  // The transaction's id: for a read, the commit it reads; for a write, the one it
  // commits as. REQUIRES: active().
  uint64_t id() const { return mdb_txn_id(txn_); }

  // Opens the named table, creating it first when `create` is set (write transactions
  // only). The handle stays valid for the life of the environment once this transaction
  // commits. REQUIRES: no other transaction of the process opens tables concurrently.
  [[nodiscard]] int open_table(const char* name, bool create, MDB_dbi* out);

  // Looks `key` up; `*out` receives a copy of the value, or nothing when absent.
  [[nodiscard]] int get(MDB_dbi table, ByteView key, std::optional<Bytes>* out) const;
  // Looks `key` up without copying: `*out` views the value in the map, valid only until
  // this transaction ends (or, in a write transaction, its next write); nothing when
  // absent.
  [[nodiscard]] int get_view(MDB_dbi table, ByteView key, std::optional<ByteView>* out) const;
  // Whether `key` is present, without copying the value.
  [[nodiscard]] int contains(MDB_dbi table, ByteView key, bool* out) const;
  // Visits every row in key order until `visit` returns false. The views are valid only
  // during the call.
  [[nodiscard]] int for_each(MDB_dbi table,
                             const std::function<bool(ByteView key, ByteView value)>& visit) const;

  // Write transactions only. Inserts or replaces the value under `key`.
  [[nodiscard]] int put(MDB_dbi table, ByteView key, ByteView value);
  // Inserts the value under `key` unless the key is present (then leaves the row as it
  // is and succeeds): one descent of the tree instead of a lookup and a put.
  [[nodiscard]] int put_if_absent(MDB_dbi table, ByteView key, ByteView value);
  // Appends a row whose key sorts after every key of the table (MDB_APPEND): pages are
  // filled whole instead of split in halves, which is how a table is rewritten packed.
  [[nodiscard]] int append(MDB_dbi table, ByteView key, ByteView value);
  // Removes `key`; removing an absent key succeeds.
  [[nodiscard]] int erase(MDB_dbi table, ByteView key);
  // Removes every row of the table (the table itself stays).
  [[nodiscard]] int clear_table(MDB_dbi table);

  // Commits (for a write transaction durably, with the engine's default sync) and ends
  // the transaction, whether or not the commit succeeds.
  [[nodiscard]] int commit();
  // Ends the transaction, discarding its writes. Does nothing when empty.
  void abort();

 private:
  MDB_txn* txn_ = nullptr;
};

// A cursor over one table, open only inside LmdbTxn::for_each.
class LmdbCursor {
 public:
  ~LmdbCursor();
  LmdbCursor(const LmdbCursor&) = delete;
  LmdbCursor& operator=(const LmdbCursor&) = delete;

 private:
  friend class LmdbTxn;
  LmdbCursor() = default;
  [[nodiscard]] int open(MDB_txn* txn, MDB_dbi table);
  // Moves by `op` (MDB_FIRST, MDB_NEXT); MDB_NOTFOUND past the end.
  [[nodiscard]] int move(MDB_cursor_op op, ByteView* key, ByteView* value);

  MDB_cursor* cursor_ = nullptr;
};

}  // namespace vesk
