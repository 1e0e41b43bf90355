#include "file_database.h"

#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace vesk {
namespace {

// Reader slots in the lock file: one per read transaction active at the same moment.
constexpr unsigned kMaxReaders = 1024;
// How often a transaction begin adopts a map grown by another process before giving up.
constexpr int kMaxAdoptions = 8;
// How often a read begins again because newer commits were made while it began (see
// begin_read); each retry needs two more commits inside one begin, so a few suffice.
constexpr int kMaxNewerCommits = 16;

}  // namespace

Result<std::shared_ptr<FileDatabase>> FileDatabase::open(const std::filesystem::path& path,
                                                         size_t initial_map_size) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(Error::io("lmdb: path contains a NUL byte"));
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::io("create parent dir: " + ec.message()));
  }

  VESK_TRY(lock, RepositoryFileLock::acquire(path));
  std::shared_ptr<FileDatabase> db(new FileDatabase());
  db->lock_ = std::move(lock);

  LmdbEnv& env = db->env_;
  int rc = env.create();
  if (rc == MDB_SUCCESS) rc = env.set_max_tables(3);
  if (rc == MDB_SUCCESS) rc = env.set_max_readers(kMaxReaders);
  if (rc == MDB_SUCCESS) rc = env.set_map_size(initial_map_size);
  if (rc == MDB_SUCCESS) rc = env.open(path.c_str(), 0, 0666);
  if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));

  VESK_CHECK(db->write([&db](LmdbTxn& txn) {
    int opened = txn.open_table(kObjectsTable, true, &db->objects_);
    if (opened == MDB_SUCCESS) opened = txn.open_table(kOpHeadsTable, true, &db->op_heads_);
    if (opened != MDB_SUCCESS) return opened;
    // The derived-data table only when the file already has one.
    opened = txn.open_table(kDerivedTable, false, &db->derived_);
    db->derived_pending_ = opened == MDB_SUCCESS;
    return opened == MDB_NOTFOUND ? MDB_SUCCESS : opened;
  }));
  return db;
}

Result<std::shared_ptr<FileDatabase>> FileDatabase::open_read_only(
    const std::filesystem::path& path, size_t initial_map_size) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(Error::io("lmdb: path contains a NUL byte"));
  }
  VESK_TRY(lock, RepositoryFileLock::acquire_shared_read(path));
  std::shared_ptr<FileDatabase> db(new FileDatabase());
  db->lock_ = std::move(lock);
  db->read_only_ = true;

  LmdbEnv& env = db->env_;
  int rc = env.create();
  if (rc == MDB_SUCCESS) rc = env.set_max_tables(3);
  if (rc == MDB_SUCCESS) rc = env.set_max_readers(kMaxReaders);
  if (rc == MDB_SUCCESS) rc = env.set_map_size(initial_map_size);
  if (rc == MDB_SUCCESS) rc = env.open(path.c_str(), MDB_RDONLY, 0666);
  if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));

  // The tables' handles, opened in a read transaction that is committed so they stay.
  VESK_TRY(read, db->begin_read());
  LmdbTxn& txn = read.txn_;
  rc = txn.open_table(kObjectsTable, false, &db->objects_);
  if (rc == MDB_SUCCESS) rc = txn.open_table(kOpHeadsTable, false, &db->op_heads_);
  if (rc == MDB_NOTFOUND) return fail(Error::io("lmdb: not a repository file"));
  if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  int derived = txn.open_table(kDerivedTable, false, &db->derived_);
  if (derived != MDB_SUCCESS && derived != MDB_NOTFOUND) return fail(lmdb_error(derived));
  rc = txn.commit();
  if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  if (derived == MDB_SUCCESS) db->has_derived_.store(true, std::memory_order_release);
  return db;
}

Result<ReadTxn> FileDatabase::begin_read() {
  ReadTxn read;
  int newer_commits = 0;
  for (int adoptions = 0;;) {
    read.resize_guard_ = std::shared_lock(resize_mu_);
    int rc = broken_ != MDB_SUCCESS ? broken_.load() : read.txn_.begin(env_, LmdbTxn::Mode::kRead);
    if (rc == MDB_SUCCESS) {
      // The engine reads the state of the commit a read begins at from one of two
      // alternating slots, which the commit two later rewrites. When such a commit
      // began meanwhile, the state read may be that newer one under the older id, and
      // the next read could then go back to the commit in between: begin again.
      if (committing_.load() < read.txn_.id() + 2 || newer_commits++ == kMaxNewerCommits)
        return read;
      read.txn_.abort();
      read.resize_guard_.unlock();
      continue;
    }
    read.resize_guard_.unlock();
    if (rc != MDB_MAP_RESIZED || adoptions++ == kMaxAdoptions) return fail(lmdb_error(rc));
    VESK_CHECK(resize_map(0));
  }
}

Status FileDatabase::write(const std::function<int(LmdbTxn&)>& body) {
  if (read_only_) return fail(Error::io("lmdb: the repository file is open read-only"));
  std::lock_guard writer(write_mu_);
  for (int adoptions = 0;;) {
    int rc;
    {
      std::shared_lock guard(resize_mu_);
      LmdbTxn txn;  // ends before the guard is released
      rc = broken_ != MDB_SUCCESS ? broken_.load() : txn.begin(env_, LmdbTxn::Mode::kWrite);
      derived_pending_ = false;
      if (rc == MDB_SUCCESS) rc = body(txn);
      if (rc == MDB_SUCCESS) {
        committing_.store(txn.id());
        rc = txn.commit();
      }
      if (rc == MDB_SUCCESS) {
        if (derived_pending_) has_derived_.store(true, std::memory_order_release);
        durable_commits_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    }
    if (rc == MDB_MAP_FULL) {
      // A new size of zero would mean "adopt"; doubling from zero is no growth at all.
      size_t current = map_size();
      if (current == 0 || current > std::numeric_limits<size_t>::max() / 2) {
        return fail(lmdb_error(rc));
      }
      VESK_CHECK(resize_map(current * 2));
    } else if (rc == MDB_MAP_RESIZED && adoptions++ < kMaxAdoptions) {
      VESK_CHECK(resize_map(0));
    } else {
      return fail(lmdb_error(rc));
    }
  }
}

int FileDatabase::derived_for_write(LmdbTxn& txn, MDB_dbi* out) {
  if (!has_derived_.load(std::memory_order_acquire)) {
    if (int rc = txn.open_table(kDerivedTable, true, &derived_); rc != MDB_SUCCESS) return rc;
    derived_pending_ = true;
  }
  *out = derived_;
  return MDB_SUCCESS;
}

size_t FileDatabase::map_size() {
  std::shared_lock guard(resize_mu_);
  return env_.map_size();
}

Status FileDatabase::resize_map(size_t bytes) {
  std::unique_lock guard(resize_mu_);  // no transaction of this process is active now
  if (broken_ != MDB_SUCCESS) return fail(lmdb_error(broken_));
  size_t previous = env_.map_size();
  int rc = env_.set_map_size(bytes);
  if (rc == MDB_SUCCESS) return {};
  // The engine unmaps before it maps again; if the new mapping failed, try to get the
  // old one back, and if even that fails no transaction may begin again.
  if (env_.set_map_size(previous) != MDB_SUCCESS) broken_ = MDB_PANIC;
  return fail(lmdb_error(rc));
}

Result<std::string> FileDatabase::engine_path() const {
  const char* path = nullptr;
  if (int rc = mdb_env_get_path(env_.get(), &path); rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  return std::string(path);
}

Status FileDatabase::open_environment(const std::string& path, size_t map_size) {
  LmdbEnv fresh;
  int rc = fresh.create();
  if (rc == MDB_SUCCESS) rc = fresh.set_max_tables(3);
  if (rc == MDB_SUCCESS) rc = fresh.set_max_readers(kMaxReaders);
  if (rc == MDB_SUCCESS) rc = fresh.set_map_size(map_size);
  if (rc == MDB_SUCCESS) rc = fresh.open(path.c_str(), 0, 0666);
  if (rc == MDB_SUCCESS) {
    LmdbTxn txn;
    rc = txn.begin(fresh, LmdbTxn::Mode::kWrite);
    if (rc == MDB_SUCCESS) rc = txn.open_table(kObjectsTable, false, &objects_);
    if (rc == MDB_SUCCESS) rc = txn.open_table(kOpHeadsTable, false, &op_heads_);
    if (rc == MDB_SUCCESS && has_derived_.load(std::memory_order_acquire))
      rc = txn.open_table(kDerivedTable, false, &derived_);
    if (rc == MDB_SUCCESS) rc = txn.commit();
  }
  if (rc != MDB_SUCCESS) {
    broken_ = MDB_PANIC;
    return fail(lmdb_error(rc));
  }
  env_ = std::move(fresh);
  committing_.store(0);  // a rewritten file numbers its commits afresh
  return {};
}

Status FileDatabase::reopen_environment() {
  if (read_only_) return fail(Error::io("lmdb: the repository file is open read-only"));
  std::lock_guard writer(write_mu_);
  std::unique_lock guard(resize_mu_);  // no transaction of this process is active now
  if (broken_ != MDB_SUCCESS) return fail(lmdb_error(broken_));
  VESK_TRY(path, engine_path());
  const size_t size = env_.map_size();
  // The engine must not have the file open twice in one process: the old environment
  // closes before the new one opens.
  env_ = LmdbEnv();
  return open_environment(path, size);
}

}  // namespace vesk
