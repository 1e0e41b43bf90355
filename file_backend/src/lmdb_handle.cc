/*
 * Wraps the LMDB C API in owning handles. Most methods check for an empty handle, convert between
 * ByteView and MDB_val, and return the engine's code. Benign outcomes become MDB_SUCCESS: an
 * absent key on lookup or erase, and an existing key on `put_if_absent`. An environment must be
 * created and configured before `open`, and a transaction begun before any table call. Cursors
 * exist only within one `for_each` call.
 */
#include "lmdb_handle.h"

#include <cerrno>
#include <string>
#include <utility>

namespace vesk {
namespace {

// LMDB never writes through an MDB_val it is given, but its API takes non-const
// pointers; a zero-length value still gets a valid address.
MDB_val to_val(ByteView b) {
  static const uint8_t kEmpty = 0;
  // An empty view points at a static byte, so the engine never receives a null data pointer, even
  // for the empty op-head values.
  return MDB_val{b.size(), const_cast<uint8_t*>(b.empty() ? &kEmpty : b.data())};
}

ByteView to_view(const MDB_val& v) {
  return {static_cast<const uint8_t*>(v.mv_data), v.mv_size};
}

}  // namespace

Error lmdb_error(int rc) { return Error::io(std::string("lmdb: ") + mdb_strerror(rc)); }

// ---- LmdbEnv

LmdbEnv::~LmdbEnv() {
  if (env_ != nullptr) mdb_env_close(env_);
}

LmdbEnv::LmdbEnv(LmdbEnv&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}

LmdbEnv& LmdbEnv::operator=(LmdbEnv&& other) noexcept {
  if (this != &other) {
    // The held environment is closed before the other's is taken, so assigning over a live handle
    // does not leak it.
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = std::exchange(other.env_, nullptr);
  }
  return *this;
}

int LmdbEnv::create() {
  // Calling `create` again closes the previously held environment first.
  if (env_ != nullptr) mdb_env_close(std::exchange(env_, nullptr));
  return mdb_env_create(&env_);
}

int LmdbEnv::set_max_tables(unsigned n) {
  // EINVAL is returned instead of passing a null environment to the engine.
  return env_ == nullptr ? EINVAL : mdb_env_set_maxdbs(env_, n);
}

int LmdbEnv::set_max_readers(unsigned n) {
  return env_ == nullptr ? EINVAL : mdb_env_set_maxreaders(env_, n);
}

int LmdbEnv::set_map_size(size_t bytes) {
  return env_ == nullptr ? EINVAL : mdb_env_set_mapsize(env_, bytes);
}

int LmdbEnv::open(const char* path, unsigned flags, unsigned mode) {
  if (env_ == nullptr) return EINVAL;
  // MDB_NOSUBDIR and MDB_NOTLS are always added, whatever `flags` the caller passes.
  return mdb_env_open(env_, path, flags | MDB_NOSUBDIR | MDB_NOTLS, mdb_mode_t(mode));
}

size_t LmdbEnv::map_size() const {
  if (env_ == nullptr) return 0;
  MDB_envinfo info{};
  // A failed info query also yields 0, the same answer as an empty handle.
  if (mdb_env_info(env_, &info) != MDB_SUCCESS) return 0;
  return info.me_mapsize;
}

// ---- LmdbTxn

LmdbTxn::LmdbTxn(LmdbTxn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}

LmdbTxn& LmdbTxn::operator=(LmdbTxn&& other) noexcept {
  if (this != &other) {
    // This object's own transaction is aborted before it takes the other's, so that transaction is
    // not leaked.
    abort();
    txn_ = std::exchange(other.txn_, nullptr);
  }
  return *this;
}

int LmdbTxn::begin(const LmdbEnv& env, Mode mode) {
  // Any transaction this object holds is discarded first, so the handle is empty before the engine
  // call.
  abort();
  if (env.get() == nullptr) return EINVAL;
  return mdb_txn_begin(env.get(), nullptr, mode == Mode::kRead ? MDB_RDONLY : 0, &txn_);
}

int LmdbTxn::open_table(const char* name, bool create, MDB_dbi* out) {
  if (txn_ == nullptr) return EINVAL;
  return mdb_dbi_open(txn_, name, create ? MDB_CREATE : 0, out);
}

int LmdbTxn::get(MDB_dbi table, ByteView key, std::optional<Bytes>* out) const {
  std::optional<ByteView> view;
  int rc = get_view(table, key, &view);
  // Resetting first leaves `*out` empty on absence and on error alike.
  out->reset();
  // The view points into the map and dies with the transaction: copy it out now.
  if (rc == MDB_SUCCESS && view) *out = Bytes::copy_of(*view);
  return rc;
}

int LmdbTxn::get_view(MDB_dbi table, ByteView key, std::optional<ByteView>* out) const {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  MDB_val v{};
  int rc = mdb_get(txn_, table, &k, &v);
  out->reset();
  // An absent key counts as success with `*out` empty; callers detect absence through the
  // optional.
  if (rc == MDB_NOTFOUND) return MDB_SUCCESS;
  if (rc == MDB_SUCCESS) *out = to_view(v);
  return rc;
}

int LmdbTxn::contains(MDB_dbi table, ByteView key, bool* out) const {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  MDB_val v{};
  int rc = mdb_get(txn_, table, &k, &v);
  *out = rc == MDB_SUCCESS;
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

int LmdbTxn::for_each(MDB_dbi table,
                      const std::function<bool(ByteView key, ByteView value)>& visit) const {
  if (txn_ == nullptr) return EINVAL;
  LmdbCursor cursor;
  if (int rc = cursor.open(txn_, table); rc != MDB_SUCCESS) return rc;
  ByteView key;
  ByteView value;
  // The first move is MDB_FIRST and each later one MDB_NEXT. On an empty table the first move
  // already gives MDB_NOTFOUND, so the call succeeds without visiting any row.
  for (int rc = cursor.move(MDB_FIRST, &key, &value);; rc = cursor.move(MDB_NEXT, &key, &value)) {
    if (rc == MDB_NOTFOUND) return MDB_SUCCESS;
    if (rc != MDB_SUCCESS) return rc;
    // An early stop also returns success, so the code cannot tell a stopped walk from a finished
    // one.
    if (!visit(key, value)) return MDB_SUCCESS;
  }
}

int LmdbTxn::put(MDB_dbi table, ByteView key, ByteView value) {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  // Flags of 0 overwrite any existing value under the key.
  return mdb_put(txn_, table, &k, &v, 0);
}

int LmdbTxn::append(MDB_dbi table, ByteView key, ByteView value) {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  // With MDB_APPEND, a key that does not sort after the table's last key fails with MDB_KEYEXIST.
  return mdb_put(txn_, table, &k, &v, MDB_APPEND);
}

int LmdbTxn::put_if_absent(MDB_dbi table, ByteView key, ByteView value) {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  int rc = mdb_put(txn_, table, &k, &v, MDB_NOOVERWRITE);
  // An existing row is left unchanged and still reported as success, so callers cannot tell an
  // insert from a skip.
  return rc == MDB_KEYEXIST ? MDB_SUCCESS : rc;
}

int LmdbTxn::erase(MDB_dbi table, ByteView key) {
  if (txn_ == nullptr) return EINVAL;
  MDB_val k = to_val(key);
  int rc = mdb_del(txn_, table, &k, nullptr);
  // A null data argument deletes the key whatever its value.
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

int LmdbTxn::clear_table(MDB_dbi table) {
  if (txn_ == nullptr) return EINVAL;
  // Passing 0 to `mdb_drop` empties the table but keeps its handle valid; 1 would delete the
  // table.
  return mdb_drop(txn_, table, 0);
}

int LmdbTxn::commit() {
  if (txn_ == nullptr) return EINVAL;
  // The engine frees the transaction whether or not the commit succeeds.
  return mdb_txn_commit(std::exchange(txn_, nullptr));
}

void LmdbTxn::abort() {
  // The exchange nulls `txn_` before the abort, so a second abort or the destructor does nothing.
  if (txn_ != nullptr) mdb_txn_abort(std::exchange(txn_, nullptr));
}

// ---- LmdbCursor

LmdbCursor::~LmdbCursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

int LmdbCursor::open(MDB_txn* txn, MDB_dbi table) { return mdb_cursor_open(txn, table, &cursor_); }

int LmdbCursor::move(MDB_cursor_op op, ByteView* key, ByteView* value) {
  MDB_val k{};
  MDB_val v{};
  int rc = mdb_cursor_get(cursor_, &k, &v, op);
  if (rc == MDB_SUCCESS) {
    *key = to_view(k);
    *value = to_view(v);
  }
  return rc;
}

}  // namespace vesk
