// The write steps of the two file stores, each run inside one write transaction, so a
// commit can join its blocks and its head move in a single durable write. Internal to
// the file backend.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lmdb_handle.h"
#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"

namespace vesk {

// Blocks in the order they are inserted: by binary Cid, so neighbouring inserts touch
// neighbouring pages. Refers to the caller's blocks, which must outlive it.
struct BlockBatch {
  std::span<const std::pair<Cid, Bytes>> blocks;
  std::vector<std::pair<std::string, size_t>> keys;  // binary Cid, index into blocks
};
BlockBatch prepare_blocks(std::span<const std::pair<Cid, Bytes>> blocks);
// Inserts each block that is absent from `objects` (equal Cids mean equal bytes).
// Returns an LMDB code.
int put_blocks(LmdbTxn& txn, MDB_dbi objects, const BlockBatch& batch);

struct HeadMove {
  std::string new_key;
  std::vector<std::string> old_keys;
};
HeadMove prepare_head_move(const Cid& new_head, std::span<const Cid> old_heads);
// Adds the new head, then removes each old one that is present. Returns an LMDB code.
int move_heads(LmdbTxn& txn, MDB_dbi op_heads, const HeadMove& move);

}  // namespace vesk
