// FileDatabase::compact_file: the tables copied in key order into a new file beside the
// repository file, with every page filled, and the new file renamed into place while no
// other process has the old one open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_database.h"
#include "file_lock.h"

namespace vesk {
namespace {

// Rows copied per write transaction of the new file: bounds the engine's dirty pages.
constexpr size_t kRowsPerCommit = 20000;

Error system_error(int err) { return Error::io(std::string("lmdb: ") + std::strerror(err)); }

Result<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(system_error(errno));
  return uint64_t(st.st_size);
}

// Copies the rows of `table` of `from` into the table `name` of `to`, in key order,
// appended, committing every kRowsPerCommit rows. Returns an engine code.
int copy_table(const LmdbTxn& from, MDB_dbi table, LmdbEnv& to, const char* name) {
  LmdbTxn txn;
  int rc = txn.begin(to, LmdbTxn::Mode::kWrite);
  MDB_dbi target = 0;
  if (rc == MDB_SUCCESS) rc = txn.open_table(name, true, &target);
  size_t rows = 0;
  if (rc == MDB_SUCCESS) {
    int scan = from.for_each(table, [&](ByteView key, ByteView value) {
      rc = txn.append(target, key, value);
      if (rc == MDB_SUCCESS && ++rows % kRowsPerCommit == 0) {
        rc = txn.commit();
        if (rc == MDB_SUCCESS) rc = txn.begin(to, LmdbTxn::Mode::kWrite);
      }
      return rc == MDB_SUCCESS;
    });
    if (rc == MDB_SUCCESS) rc = scan;
  }
  if (rc == MDB_SUCCESS) rc = txn.commit();
  return rc;
}

}  // namespace

Result<StorageCompaction> FileDatabase::compact_file() {
  if (read_only_) return fail(Error::io("lmdb: the repository file is open read-only"));
  std::lock_guard writer(write_mu_);
  std::unique_lock guard(resize_mu_);  // no transaction of this process is active now
  if (broken_ != MDB_SUCCESS) return fail(lmdb_error(broken_));
  VESK_TRY(path, engine_path());
  StorageCompaction out;
  VESK_TRY(before, file_size(path));
  out.bytes_before = out.bytes_after = before;
  VESK_TRY(alone, lock_->hold_alone());
  if (!alone) {
    out.skipped = "the file is open in another process";
    return out;
  }

  // The copy goes beside the file, so the rename stays on one file system. A copy an
  // interrupted compaction left there is removed first.
  const std::string replacement = path + ".compacting";
  ::unlink(replacement.c_str());
  // Before the rename, a failure leaves the file as it was and lets readers in again.
  auto abandon = [&](Error error) -> Result<StorageCompaction> {
    ::unlink(replacement.c_str());
    lock_->release_alone();
    return fail(std::move(error));
  };
  const size_t size = env_.map_size();
  {
    // No lock file: nothing but this copy ever opens the new file under this name.
    LmdbEnv fresh;
    int rc = fresh.create();
    if (rc == MDB_SUCCESS) rc = fresh.set_max_tables(3);
    if (rc == MDB_SUCCESS) rc = fresh.set_map_size(size);
    if (rc == MDB_SUCCESS) rc = fresh.open(replacement.c_str(), MDB_NOLOCK, 0666);
    LmdbTxn reader;
    if (rc == MDB_SUCCESS) rc = reader.begin(env_, LmdbTxn::Mode::kRead);
    if (rc == MDB_SUCCESS) rc = copy_table(reader, objects_, fresh, kObjectsTable);
    if (rc == MDB_SUCCESS) rc = copy_table(reader, op_heads_, fresh, kOpHeadsTable);
    if (rc == MDB_SUCCESS && has_derived_.load(std::memory_order_acquire))
      rc = copy_table(reader, derived_, fresh, kDerivedTable);
    if (rc == MDB_SUCCESS) rc = mdb_env_sync(fresh.get(), 1);
    if (rc != MDB_SUCCESS) {
      reader.abort();
      fresh = LmdbEnv();
      return abandon(lmdb_error(rc));
    }
  }

  int fd = ::open(replacement.c_str(), O_RDWR | O_CLOEXEC);
  // The new file keeps the old one's permissions: a repository its owner made private
  // stays private.
  struct stat old_file {};
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && (::stat(path.c_str(), &old_file) != 0 ||
                  ::fchmod(fd, old_file.st_mode & 07777) != 0)) {
    err = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return abandon(system_error(err));
  // The engine must not have the file open twice in one process, nor keep the old one:
  // it closes before the rename and opens the new file after it.
  env_ = LmdbEnv();
  Status replaced = lock_->replace_file(fd, replacement, path);
  if (!replaced) {
    Result<StorageCompaction> failed = abandon(std::move(replaced).error());
    VESK_CHECK(open_environment(path, size));
    return failed;
  }
  VESK_CHECK(open_environment(path, size));
  VESK_TRY(after, file_size(path));
  out.bytes_after = after;
  return out;
}

}  // namespace vesk
