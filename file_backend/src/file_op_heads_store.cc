#include "file_op_heads_store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "file_database.h"

namespace vesk {

std::string FileOpHeadsStore::describe() const { return "FileOpHeadsStore { .. }"; }

Result<std::vector<Cid>> FileOpHeadsStore::heads() const {
  std::vector<Cid> out;
  std::optional<Error> bad_key;
  {
    VESK_TRY(read, db_->begin_read());
    int rc = read.txn().for_each(db_->op_heads(), [&](ByteView key, ByteView) {
      auto cid = Cid::from_binary(key);
      if (!cid) {
        bad_key = Error::io("parse op-head key: " + cid.error());
        return false;
      }
      out.push_back(*cid);
      return true;
    });
    if (rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  }
  if (bad_key) return fail(std::move(*bad_key));
  // Table order is bytewise on the binary form, which is not Cid order.
  std::sort(out.begin(), out.end());
  return out;
}

Status FileOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  const std::string new_key = new_head.to_binary();
  std::vector<std::string> old_keys;
  old_keys.reserve(old_heads.size());
  for (const Cid& old : old_heads) old_keys.push_back(old.to_binary());
  return db_->write([&](LmdbTxn& txn) {
    if (int rc = txn.put(db_->op_heads(), as_bytes(new_key), {}); rc != MDB_SUCCESS) return rc;
    for (const std::string& key : old_keys) {
      if (int rc = txn.erase(db_->op_heads(), as_bytes(key)); rc != MDB_SUCCESS) return rc;
    }
    return MDB_SUCCESS;
  });
}

uint64_t FileOpHeadsStore::durable_commits() const { return db_->durable_commits(); }

}  // namespace vesk
