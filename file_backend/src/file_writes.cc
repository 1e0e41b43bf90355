/*
 * Holds the write steps shared by both stores. The `prepare_` functions only encode Cids into
 * binary keys and never touch the database. `put_blocks` and `move_heads` apply those keys inside
 * a caller's write transaction and stop at the first code that is not success.
 */
#include "file_writes.h"

#include <algorithm>

namespace vesk {

BlockBatch prepare_blocks(std::span<const std::pair<Cid, Bytes>> blocks) {
  BlockBatch batch{blocks, {}};
  batch.keys.reserve(blocks.size());
  // Each key stores an index instead of a copy of the bytes. Sorting the pairs orders them by key,
  // then by index, so of two equal Cids the earlier block is inserted and the later one is skipped
  // by `put_if_absent`.
  for (size_t i = 0; i < blocks.size(); ++i) batch.keys.emplace_back(blocks[i].first.to_binary(), i);
  std::sort(batch.keys.begin(), batch.keys.end());
  return batch;
}

int put_blocks(LmdbTxn& txn, MDB_dbi objects, const BlockBatch& batch) {
  for (const auto& [key, i] : batch.keys) {
    int rc = txn.put_if_absent(objects, as_bytes(key), batch.blocks[i].second.view());
    if (rc != MDB_SUCCESS) return rc;
  }
  return MDB_SUCCESS;
}

HeadMove prepare_head_move(const Cid& new_head, std::span<const Cid> old_heads) {
  HeadMove move{new_head.to_binary(), {}};
  move.old_keys.reserve(old_heads.size());
  for (const Cid& old : old_heads) move.old_keys.push_back(old.to_binary());
  return move;
}

int move_heads(LmdbTxn& txn, MDB_dbi op_heads, const HeadMove& move) {
  // `put` replaces an existing row, so a new head that is already present stays a single row.
  // Erasing an old head that is absent also succeeds.
  if (int rc = txn.put(op_heads, as_bytes(move.new_key), {}); rc != MDB_SUCCESS) return rc;
  for (const std::string& key : move.old_keys) {
    if (int rc = txn.erase(op_heads, as_bytes(key)); rc != MDB_SUCCESS) return rc;
  }
  return MDB_SUCCESS;
}

}  // namespace vesk
