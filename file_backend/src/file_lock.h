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
// The lock lives as long as this object. Like every flock it belongs to the open file
// description: a child made by fork() without exec keeps it held until it exits.
#pragma once

#include <filesystem>
#include <memory>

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

 private:
  static Result<std::unique_ptr<RepositoryFileLock>> acquire_as(
      const std::filesystem::path& path, bool exclusive);
  RepositoryFileLock(int fd, dev_t dev, ino_t ino, bool has_flock)
      : fd_(fd), dev_(dev), ino_(ino), has_flock_(has_flock) {}

  int fd_;
  dev_t dev_;
  ino_t ino_;
  bool has_flock_;
};

}  // namespace vesk
