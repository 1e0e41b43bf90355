#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vesk {
namespace {

using FileKey = std::pair<dev_t, ino_t>;

// Files held by some RepositoryFileLock of this process. Guarded by registry_mutex().
// Both are never destroyed: a lock held by a static object is released during exit,
// possibly after function-local statics made later than that object are gone.
std::set<FileKey>& registry() {
  static auto* files = new std::set<FileKey>;
  return *files;
}

std::mutex& registry_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

Error already_open() {
  return Error::io("lmdb: repository file is already open (in this or another process)");
}

Error system_error(int err) { return Error::io(std::string("lmdb: ") + std::strerror(err)); }

bool flock_unsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOLCK; }

}  // namespace

Result<std::unique_ptr<RepositoryFileLock>> RepositoryFileLock::acquire(
    const std::filesystem::path& path) {
  return acquire_as(path, true);
}

Result<std::unique_ptr<RepositoryFileLock>> RepositoryFileLock::acquire_shared_read(
    const std::filesystem::path& path) {
  return acquire_as(path, false);
}

Result<std::unique_ptr<RepositoryFileLock>> RepositoryFileLock::acquire_as(
    const std::filesystem::path& path, bool exclusive) {
  std::lock_guard guard(registry_mutex());

  // Refuse a file this process holds before opening it at all: opening and closing
  // another descriptor of a file the engine has open is itself a hazard.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && registry().contains({st.st_dev, st.st_ino})) {
    return fail(already_open());
  }

  int fd = exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  auto close_fd = [fd] { ::close(fd); };

  if (::fstat(fd, &st) != 0) {
    int err = errno;
    close_fd();
    return fail(system_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close_fd();
    return fail(Error::io("lmdb: not a regular file"));
  }
  if (registry().contains({st.st_dev, st.st_ino})) {  // renamed into place since stat
    close_fd();
    return fail(already_open());
  }

  bool has_flock = exclusive;
  while (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      close_fd();
      return fail(already_open());
    }
    if (flock_unsupported(err)) {
      has_flock = false;
      break;
    }
    close_fd();
    return fail(system_error(err));
  }

  registry().insert({st.st_dev, st.st_ino});
  return std::unique_ptr<RepositoryFileLock>(
      new RepositoryFileLock(fd, st.st_dev, st.st_ino, has_flock));
}

RepositoryFileLock::~RepositoryFileLock() {
  std::lock_guard guard(registry_mutex());
  registry().erase({dev_, ino_});
  ::close(fd_);  // releases the flock
}

}  // namespace vesk
