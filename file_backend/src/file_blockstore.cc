#include "file_blockstore.h"

#include <string>
#include <vector>

#include "file_database.h"

namespace vesk {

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

Status FileBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  const std::string key = cid.to_binary();
  return db_->write(
      [&](LmdbTxn& txn) { return txn.put(db_->objects(), as_bytes(key), bytes.view()); });
}

Status FileBlockstore::put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) {
  if (blocks.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(blocks.size());
  for (const auto& [cid, bytes] : blocks) keys.push_back(cid.to_binary());
  return db_->write([&](LmdbTxn& txn) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      bool present = false;
      int rc = txn.contains(db_->objects(), as_bytes(keys[i]), &present);
      if (rc != MDB_SUCCESS) return rc;
      if (present) continue;
      rc = txn.put(db_->objects(), as_bytes(keys[i]), blocks[i].second.view());
      if (rc != MDB_SUCCESS) return rc;
    }
    return MDB_SUCCESS;
  });
}

Status FileBlockstore::delete_block(const Cid& cid) {
  const std::string key = cid.to_binary();
  return db_->write([&](LmdbTxn& txn) { return txn.erase(db_->objects(), as_bytes(key)); });
}

uint64_t FileBlockstore::durable_commits() const { return db_->durable_commits(); }

}  // namespace vesk
