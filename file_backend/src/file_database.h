// FileDatabase: the one open repository file shared by a FileBlockstore and a
// FileOpHeadsStore. It owns the file lock and the LMDB environment, knows the two tables
// ("vesk_objects": Cid binary -> block bytes; "vesk_op_heads": Cid binary -> empty) and
// the optional third one of derived data ("vesk_derived"), and runs every store operation
// in its own transaction.
//
// The map (LMDB's address-space reservation, also its size limit) starts at the
// requested size and grows whenever a write reports MDB_MAP_FULL, so the file accepts
// writes until the disk is full. Growing requires that no transaction of this process
// is active; a shared_mutex held shared by every transaction and exclusively by the
// resize provides that, and writers are serialized in the process.
//
// Lifetime: the environment closes and the file lock is released when the last
// shared reference goes. Not usable in a child made by fork().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "file_lock.h"
#include "lmdb_handle.h"
#include "vesk/store/blockstore.h"
#include "vesk/codec/error.h"

namespace vesk {

inline constexpr char kObjectsTable[] = "vesk_objects";
inline constexpr char kOpHeadsTable[] = "vesk_op_heads";
// Derived data only (store/derived_store.h); created by the first write of such data, so
// a file that never held any has just the two tables above.
inline constexpr char kDerivedTable[] = "vesk_derived";

class FileDatabase;

// A read transaction together with the guard that keeps the map from being resized
// under it. Values read through it must be copied before it is destroyed. Keep it for
// one operation only, and never call FileDatabase::write while holding one: a resize
// waits until every ReadTxn of the process has ended.
class ReadTxn {
 public:
  const LmdbTxn& txn() const { return txn_; }

 private:
  friend class FileDatabase;
  std::shared_lock<std::shared_mutex> resize_guard_;
  LmdbTxn txn_;  // declared after the guard: ends before the guard is released
};

class FileDatabase {
 public:
  // Opens (creating when absent) the repository file at `path` with a map of
  // `initial_map_size` bytes to begin with (0: LMDB's default): missing parent
  // directories (mode 0777 before the umask), file lock, environment, then both tables
  // in one write transaction. Every failure is an io store error: "create parent dir: "
  // + the system's text, the lock's errors (file_lock.h), or "lmdb: " + engine text.
  [[nodiscard]] static Result<std::shared_ptr<FileDatabase>> open(
      const std::filesystem::path& path, size_t initial_map_size);
  // Opens the existing repository file at `path` for reading only, beside a writer in
  // another process (RepositoryFileLock::acquire_shared_read; the engine's readers need
  // no lock of ours): nothing is created, and every `write` fails with the io store
  // error "lmdb: the repository file is open read-only". A file without the two tables
  // fails with "lmdb: not a repository file".
  [[nodiscard]] static Result<std::shared_ptr<FileDatabase>> open_read_only(
      const std::filesystem::path& path, size_t initial_map_size);

  FileDatabase(const FileDatabase&) = delete;
  FileDatabase& operator=(const FileDatabase&) = delete;

  MDB_dbi objects() const { return objects_; }
  MDB_dbi op_heads() const { return op_heads_; }
  // The derived-data table, or nothing while the file has none.
  std::optional<MDB_dbi> derived() const {
    return has_derived_.load(std::memory_order_acquire) ? std::optional<MDB_dbi>(derived_)
                                                        : std::nullopt;
  }
  // Inside a `write` body: the derived-data table, created when absent. It becomes
  // visible through `derived()` once that write has committed.
  [[nodiscard]] int derived_for_write(LmdbTxn& txn, MDB_dbi* out);

  // Begins a read transaction: a consistent snapshot as of now. Any thread; any number
  // at once, concurrently with one writer.
  [[nodiscard]] Result<ReadTxn> begin_read();

  // Runs `body` in one write transaction and commits it durably before returning.
  // `body` returns an LMDB code; when it or the commit reports MDB_MAP_FULL the map
  // grows and `body` runs again in a fresh transaction, so it must do nothing but its
  // writes. Writers of this process run one at a time. Any thread.
  [[nodiscard]] Status write(const std::function<int(LmdbTxn&)>& body);

  // Overwrites with zeros, and syncs, every free page of the file that no reader's
  // snapshot can still reach (pages freed by transactions older than the oldest live
  // reader of any process), holding the writer lock, so the bytes of removed rows do not
  // remain in the file. Returns the number of pages cleared. Pages a live reader may
  // still see are left for a later call. The engine writes through its own buffers (no
  // writable map) and initialises the unused space of the pages it reuses, so a reused
  // page keeps no old tail.
  [[nodiscard]] Result<uint64_t> clear_free_pages();

  // Closes the engine's environment and opens it again on the same file, with no
  // transaction of this process active (both the writer and the resize guards held).
  // The engine keeps the buffers of pages it wrote and reuses them without clearing
  // their unused parts, so bytes of removed rows can reach pages it writes later; a
  // fresh environment has no such buffers. A failed reopen leaves the database unusable
  // (every later transaction fails) rather than half open.
  [[nodiscard]] Status reopen_environment();

  // Rewrites the file compactly (every table copied in key order into a new file beside
  // it, so its pages are filled and no free page remains), syncs it and renames it over
  // the file, so the space of removed rows goes back to the system; then the engine
  // opens the new file. Holds the writer and resize guards, so no transaction of this process is
  // active. Done only when no other process has the file open (RepositoryFileLock::
  // hold_alone); otherwise nothing changes and `skipped` says why. A failure before the
  // rename leaves the file as it was; a failed reopen leaves the database unusable, as
  // reopen_environment does.
  [[nodiscard]] Result<StorageCompaction> compact_file();

  // Number of write transactions committed durably since open (the table creation of
  // `open` included).
  uint64_t durable_commits() const { return durable_commits_.load(std::memory_order_relaxed); }
  // The current map size in bytes.
  size_t map_size();

 private:
  FileDatabase() = default;
  // Sets the map size (0: adopt the size another process grew it to), holding the
  // resize guard exclusively, so no transaction of this process is active.
  [[nodiscard]] Status resize_map(size_t bytes);
  // Opens a fresh environment on `path` with `map_size` and the tables' handles into
  // env_ (the previous one must be closed already); on failure marks the database
  // broken. REQUIRES: the writer and resize guards held.
  [[nodiscard]] Status open_environment(const std::string& path, size_t map_size);
  // The engine's path of the file.
  [[nodiscard]] Result<std::string> engine_path() const;

  // Destroyed in reverse order: the environment closes before the lock is released.
  std::unique_ptr<RepositoryFileLock> lock_;
  LmdbEnv env_;
  MDB_dbi objects_ = 0;
  MDB_dbi op_heads_ = 0;
  MDB_dbi derived_ = 0;
  std::atomic<bool> has_derived_{false};
  bool derived_pending_ = false;  // opened by the write in progress (under write_mu_)
  std::mutex write_mu_;
  std::shared_mutex resize_mu_;
  std::atomic<uint64_t> durable_commits_{0};
  // The id of the newest write transaction of this process that began to commit (0
  // after the environment opens). A read that began while two newer commits were made
  // may see the newer one's state under its own older id, and the next read the older
  // state: begin_read compares against it and begins again.
  std::atomic<uint64_t> committing_{0};
  // MDB_SUCCESS, or the code every later transaction fails with once a failed resize
  // left the environment without a usable map.
  std::atomic<int> broken_{MDB_SUCCESS};
  bool read_only_ = false;
};

}  // namespace vesk
