/*
 * Blockstore over the objects table of a shared LMDB-backed FileDatabase, keyed by a Cid's binary
 * form with the block bytes as the value. Each read method opens its own read transaction through
 * db_->begin_read. Each write method hands db_->write a callback that returns an LMDB code, and a
 * code other than MDB_SUCCESS becomes an Error through lmdb_error. The derived store is built over
 * the same database, and the maintenance calls at the end forward to it.
 */
#include "file_blockstore.h"

#include <string>

#include "file_database.h"
#include "file_derived_store.h"
#include "file_writes.h"

namespace vesk {

// derived_ is built from db_, not db, because db has already been moved from. This relies on db_
// being initialised before derived_.
FileBlockstore::FileBlockstore(std::shared_ptr<FileDatabase> db)
    : db_(std::move(db)), derived_(std::make_shared<FileDerivedStore>(db_)) {}

std::string FileBlockstore::describe() const { return "FileBlockstore { .. }"; }

Result<bool> FileBlockstore::has(const Cid& cid) const {
  const std::string key = cid.to_binary();
  VESK_TRY(read, db_->begin_read());
  bool found = false;
  if (int rc = read.txn().contains(db_->objects(), as_bytes(key), &found); rc != MDB_SUCCESS) {
    return fail(lmdb_error(rc));
  }
  return found;
}

Result<std::optional<Bytes>> FileBlockstore::get(const Cid& cid) const {
  const std::string key = cid.to_binary();
  VESK_TRY(read, db_->begin_read());
  std::optional<Bytes> value;
  // A missing key leaves value empty and is still a success, which the behaviour suite requires of
  // get.
  if (int rc = read.txn().get(db_->objects(), as_bytes(key), &value); rc != MDB_SUCCESS) {
    return fail(lmdb_error(rc));
  }
  return value;
}

Status FileBlockstore::read_blocks(
    std::span<const Cid> cids,
    const std::function<Status(size_t, std::optional<ByteView>)>& visit) const {
  // Returns before opening a read transaction, so an empty list costs nothing and visits nothing.
  if (cids.empty()) return {};
  VESK_TRY(read, db_->begin_read());
  std::string key;
  for (size_t i = 0; i < cids.size(); ++i) {
    key.clear();
    cids[i].append_binary(key);  // reuses the buffer: nothing allocated per block
    std::optional<ByteView> value;
    // get_view yields a view into the transaction's data and visit runs while that transaction is
    // open. A visitor must copy any bytes it keeps.
    if (int rc = read.txn().get_view(db_->objects(), as_bytes(key), &value); rc != MDB_SUCCESS) {
      return fail(lmdb_error(rc));
    }
    // The first failing visit ends the loop and becomes the result.
    VESK_CHECK(visit(i, value));
  }
  return {};
}

// Writes the bytes as given with no Cid check and replaces any value already stored under the key.
Status FileBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  const std::string key = cid.to_binary();
  return db_->write(
      [&](LmdbTxn& txn) { return txn.put(db_->objects(), as_bytes(key), bytes.view()); });
}

Status FileBlockstore::put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) {
  if (blocks.empty()) return {};
  BlockBatch batch = prepare_blocks(blocks);
  // All pairs go into one write transaction, prepared beforehand by prepare_blocks outside the
  // write callback.
  return db_->write([&](LmdbTxn& txn) { return put_blocks(txn, db_->objects(), batch); });
}

Status FileBlockstore::delete_block(const Cid& cid) {
  const std::string key = cid.to_binary();
  return db_->write([&](LmdbTxn& txn) { return txn.erase(db_->objects(), as_bytes(key)); });
}

Status FileBlockstore::list_blocks(
    const std::function<Status(const Cid&, uint64_t)>& visit) const {
  // The rows are collected first: `visit` may read the store, and a read transaction
  // must not be held across other work of the caller.
  std::vector<std::pair<Cid, uint64_t>> listed;
  {
    VESK_TRY(read, db_->begin_read());
    std::optional<Error> bad;
    // The callback can only return a bool, so a key that does not parse is recorded in bad and
    // iteration is stopped by returning false.
    int rc = read.txn().for_each(db_->objects(), [&](ByteView key, ByteView value) {
      auto cid = Cid::from_binary(key);
      if (!cid) {
        bad = Error::io("lmdb: a block key is not a Cid: " + cid.error());
        return false;
      }
      listed.emplace_back(*cid, value.size());
      return true;
    });
    if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));
    if (bad) return fail(std::move(*bad));
  }
  // Runs after the read transaction's scope has closed. The first failing visit ends the listing
  // and is returned.
  for (const auto& [cid, size] : listed) VESK_CHECK(visit(cid, size));
  return {};
}

Status FileBlockstore::delete_blocks(std::span<const Cid> cids) {
  if (cids.empty()) return {};
  // Every erase happens in one write transaction, and the first nonzero code returned by an erase
  // ends the loop with that code.
  return db_->write([&](LmdbTxn& txn) {
    std::string key;
    for (const Cid& cid : cids) {
      key.clear();
      cid.append_binary(key);
      if (int rc = txn.erase(db_->objects(), as_bytes(key)); rc != MDB_SUCCESS) return rc;
    }
    return MDB_SUCCESS;
  });
}

// Forwards to the database. The same applies to clear_free_space and compact_storage below.
uint64_t FileBlockstore::durable_commits() const { return db_->durable_commits(); }

Result<uint64_t> FileBlockstore::clear_free_space() { return db_->clear_free_pages(); }

Result<StorageCompaction> FileBlockstore::compact_storage() { return db_->compact_file(); }

}  // namespace vesk
