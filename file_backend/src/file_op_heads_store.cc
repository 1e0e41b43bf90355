/*
 * Keeps the operation heads in the shared FileDatabase's op-heads table and answers for both reads
 * and writes. `heads` walks the table inside one read transaction and sorts the parsed Cids after
 * it ends. Writes first encode their Cids into binary keys, then run the shared steps from
 * file_writes inside the database's `write` call. `update_with_blocks` puts the blocks and the
 * head move in one transaction only when the blockstore is a FileBlockstore on this same database;
 * otherwise it hands off to the base class.
 */
#include "file_op_heads_store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "file_blockstore.h"
#include "file_database.h"
#include "file_writes.h"

namespace vesk {

std::string FileOpHeadsStore::describe() const { return "FileOpHeadsStore { .. }"; }

Result<std::vector<Cid>> FileOpHeadsStore::heads() const {
  std::vector<Cid> out;
  std::optional<Error> bad_key;
  {
    // The inner block scopes the read transaction, so it ends before the parse error is returned
    // and before the sort.
    VESK_TRY(read, db_->begin_read());
    int rc = read.txn().for_each(db_->op_heads(), [&](ByteView key, ByteView) {
      auto cid = Cid::from_binary(key);
      if (!cid) {
        // Returning false stops `for_each`, which still reports success. The parse error therefore
        // travels out through `bad_key` instead.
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
  HeadMove move = prepare_head_move(new_head, old_heads);
  return db_->write([&](LmdbTxn& txn) { return move_heads(txn, db_->op_heads(), move); });
}

Status FileOpHeadsStore::update_with_blocks(Blockstore& blockstore,
                                            std::span<const std::pair<Cid, Bytes>> blocks,
                                            const Cid& new_head, std::span<const Cid> old_heads) {
  // The shortcut needs the very same open database. The shared_ptr comparison rejects a
  // FileBlockstore opened on another file.
  auto* file = dynamic_cast<FileBlockstore*>(&blockstore);
  if (file == nullptr || file->db_ != db_)
    return OpHeadsStore::update_with_blocks(blockstore, blocks, new_head, old_heads);
  // The keys are encoded and sorted before `write` begins, so the write transaction only runs the
  // inserts.
  BlockBatch batch = prepare_blocks(blocks);
  HeadMove move = prepare_head_move(new_head, old_heads);
  return db_->write([&](LmdbTxn& txn) {
    // A failed block insert returns before the heads move, so the head move runs only after every
    // block put has succeeded.
    if (int rc = put_blocks(txn, db_->objects(), batch); rc != MDB_SUCCESS) return rc;
    return move_heads(txn, db_->op_heads(), move);
  });
}

uint64_t FileOpHeadsStore::durable_commits() const { return db_->durable_commits(); }

}  // namespace vesk
