#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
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

// Where the file system has no open-file-description locks, readers and the writer's
// compaction go without them (the compaction then never replaces the file).
bool lock_unsupported(int err) { return err == EINVAL || flock_unsupported(err); }

// How often a reader tries again when the file it opened was replaced meanwhile.
constexpr int kMaxReplacedRetries = 8;

// The reader lock: one byte far past any page the engine writes, locked with an
// open-file-description lock (`type` F_RDLCK, F_WRLCK or F_UNLCK); `wait` blocks until
// it is granted. Returns 0 or the errno.
int reader_lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(1) << 62;
  lock.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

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
  // A reader whose file was replaced while it waited for its reader lock tries again on
  // the file the path names now; a handful of replacements in a row is not a pattern.
  for (int attempt = 0;; ++attempt) {
    VESK_TRY(opened, open_file(path, exclusive));
    if (opened) return std::move(*opened);
    if (attempt == kMaxReplacedRetries) return fail(Error::io("lmdb: the file keeps being replaced"));
  }
}

Result<std::optional<std::unique_ptr<RepositoryFileLock>>> RepositoryFileLock::open_file(
    const std::filesystem::path& path, bool exclusive) {
  using Opened = std::optional<std::unique_ptr<RepositoryFileLock>>;
  // Refuse a file this process holds before opening it at all: opening and closing
  // another descriptor of a file the engine has open is itself a hazard.
  struct stat st {};
  {
    std::lock_guard guard(registry_mutex());
    if (::stat(path.c_str(), &st) == 0 && registry().contains({st.st_dev, st.st_ino})) {
      return fail(already_open());
    }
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
  if (!exclusive) {
    // Waits while a writer replaces the file, then checks the path still names it.
    if (int err = reader_lock(fd, F_RDLCK, true); err != 0 && !lock_unsupported(err)) {
      close_fd();
      return fail(system_error(err));
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      close_fd();
      return Opened();
    }
  }

  std::lock_guard guard(registry_mutex());
  if (registry().contains({st.st_dev, st.st_ino})) {  // renamed into place since stat
    close_fd();
    return fail(already_open());
  }
  registry().insert({st.st_dev, st.st_ino});
  return Opened(std::unique_ptr<RepositoryFileLock>(
      new RepositoryFileLock(fd, st.st_dev, st.st_ino, has_flock)));
}

Result<bool> RepositoryFileLock::hold_alone() {
  int err = reader_lock(fd_, F_WRLCK, false);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES || lock_unsupported(err)) return false;
  return fail(system_error(err));
}

void RepositoryFileLock::release_alone() { (void)reader_lock(fd_, F_UNLCK, false); }

Status RepositoryFileLock::replace_file(int fd, const std::filesystem::path& replacement,
                                        const std::filesystem::path& path) {
  auto give_up = [&](int err) {
    ::close(fd);
    return fail(system_error(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up(errno);
  bool has_flock = has_flock_;
  if (has_flock) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return give_up(errno);
    }
  }
  if (::rename(replacement.c_str(), path.c_str()) != 0) return give_up(errno);
  // The rename is durable once the directory is synced.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  std::lock_guard guard(registry_mutex());
  registry().erase({dev_, ino_});
  registry().insert({st.st_dev, st.st_ino});
  ::close(fd_);  // the old file's flock and reader lock go with it
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

RepositoryFileLock::~RepositoryFileLock() {
  std::lock_guard guard(registry_mutex());
  registry().erase({dev_, ino_});
  ::close(fd_);  // releases the flock
}

}  // namespace vesk
