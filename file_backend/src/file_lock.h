// RepositoryFileLock: exclusive use of one repository file by one open database.
//
// Two guards, both taken before the engine touches the file (the engine must never
// have the same file open twice in one process):
// - a process-wide registry of open repository files keyed by device and inode, which
//   refuses a second open in this process on any file system;
// - an exclusive, non-blocking advisory lock (flock) on the file, which refuses an open
//   from another process (or another open file description in this one). Where the file
//   system reports flock as unsupported (EOPNOTSUPP, or ENOLCK as NFS without a lock
//   manager does) the file is used without it; any other lock failure fails.
//
// A reader (acquire_shared_read) also holds a shared lock on one byte of the file
// (an open-file-description lock, fcntl F_OFD_SETLKW, which the engine never takes), so
// the writer can tell whether any other process has the file open before it replaces
// the file with a compacted copy (`hold_alone`, `replace_file`); a reader that opened
// the file while it was being replaced finds the path names another file once its lock
// is granted, and opens that one instead.
//
// The lock lives as long as this object. Like every flock it belongs to the open file
// description: a child made by fork() without exec keeps it held until it exits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <sys/types.h>

#include "vesk/codec/error.h"

namespace vesk {

class RepositoryFileLock {
 public:
  // Creates the file when absent (mode 0666 before the umask) and takes both guards.
  // Fails with an io store error: "lmdb: repository file is already open ..." when it is
  // held, "lmdb: " + the system's error text when the file cannot be opened or locked,
  // "lmdb: not a regular file" for directories, devices and pipes.
  // Thread-safe.
  [[nodiscard]] static Result<std::unique_ptr<RepositoryFileLock>> acquire(
      const std::filesystem::path& path);
  // For a reader beside another process's writer: only the process-wide registry is
  // taken (the engine still must not have the file open twice in this process); no
  // flock, so the writer keeps its own. The file must exist (it is opened read-only,
  // never created). Errors as `acquire`.
  // Thread-safe.
  [[nodiscard]] static Result<std::unique_ptr<RepositoryFileLock>> acquire_shared_read(
      const std::filesystem::path& path);

  ~RepositoryFileLock();
  RepositoryFileLock(const RepositoryFileLock&) = delete;
  RepositoryFileLock& operator=(const RepositoryFileLock&) = delete;

  // Whether the advisory lock is held (false where the file system lacks flock).
  bool has_flock() const { return has_flock_; }

  // For a writer about to replace the file: whether no reader of another process has
  // it open. When true, the reader lock is held exclusively (readers that open the file
  // now wait) until `replace_file` or `release_alone`. False where the file system has
  // no such locks. Thread-compatible.
  [[nodiscard]] Result<bool> hold_alone();
  void release_alone();
  // Renames `replacement` (a complete, synced repository file open read-write as
  // `fd`) over `path`, the held file, syncs the directory, and holds the new file from
  // then on: `fd` is flocked here, the old descriptor closed (its locks go with it). On
  // failure `fd` is closed and the held file stays as it was. Thread-compatible.
  [[nodiscard]] Status replace_file(int fd, const std::filesystem::path& replacement,
                                    const std::filesystem::path& path);

 private:
  static Result<std::unique_ptr<RepositoryFileLock>> acquire_as(
      const std::filesystem::path& path, bool exclusive);
  // One attempt of acquire_as; nothing when the path was moved to another file while a
  // reader waited for its lock.
  static Result<std::optional<std::unique_ptr<RepositoryFileLock>>> open_file(
      const std::filesystem::path& path, bool exclusive);
  RepositoryFileLock(int fd, dev_t dev, ino_t ino, bool has_flock)
      : fd_(fd), dev_(dev), ino_(ino), has_flock_(has_flock) {}

  int fd_;
  dev_t dev_;
  ino_t ino_;
  bool has_flock_;
};

}  // namespace vesk
