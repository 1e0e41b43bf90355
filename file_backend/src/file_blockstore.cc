#include "file_blockstore.h"

#include <string>

#include "file_database.h"
#include "file_derived_store.h"
#include "file_writes.h"

namespace vesk {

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
  if (int rc = read.txn().get(db_->objects(), as_bytes(key), &value); rc != MDB_SUCCESS) {
    return fail(lmdb_error(rc));
  }
  return value;
}

Status FileBlockstore::read_blocks(
    std::span<const Cid> cids,
    const std::function<Status(size_t, std::optional<ByteView>)>& visit) const {
  if (cids.empty()) return {};
  VESK_TRY(read, db_->begin_read());
  std::string key;
  for (size_t i = 0; i < cids.size(); ++i) {
    key.clear();
    cids[i].append_binary(key);  // reuses the buffer: nothing allocated per block
    std::optional<ByteView> value;
    if (int rc = read.txn().get_view(db_->objects(), as_bytes(key), &value); rc != MDB_SUCCESS) {
      return fail(lmdb_error(rc));
    }
    VESK_CHECK(visit(i, value));
  }
  return {};
}

Status FileBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  const std::string key = cid.to_binary();
  return db_->write(
      [&](LmdbTxn& txn) { return txn.put(db_->objects(), as_bytes(key), bytes.view()); });
}

Status FileBlockstore::put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) {
  if (blocks.empty()) return {};
  BlockBatch batch = prepare_blocks(blocks);
  return db_->write([&](LmdbTxn& txn) { return put_blocks(txn, db_->objects(), batch); });
}

Status FileBlockstore::delete_block(const Cid& cid) {
  const std::string key = cid.to_binary();
  return db_->write([&](LmdbTxn& txn) { return txn.erase(db_->objects(), as_bytes(key)); });
}

uint64_t FileBlockstore::durable_commits() const { return db_->durable_commits(); }

}  // namespace vesk
