// FileOpHeadsStore: the OpHeadsStore of a repository file, on its "vesk_op_heads" table
// (one row per head; key: the Cid's binary form; value: empty).
//
// `heads` reads every key in one read transaction (a snapshot), parses each as a binary
// Cid and sorts them ascending; a key that does not parse fails the call with the io
// store error "parse op-head key: " + the identifier error text. `update` inserts the
// new head and removes the old ones in one write transaction, committed durably before
// it returns, so readers see either the old set or the new one. Engine failures are io
// store errors "lmdb: " + the engine's text.
//
// Made by open_file_stores (file_stores.h); shares the open file with the
// FileBlockstore made with it. All operations may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "vesk/store/op_heads_store.h"

namespace vesk {

class FileDatabase;

class FileOpHeadsStore final : public OpHeadsStore {
 public:
  explicit FileOpHeadsStore(std::shared_ptr<FileDatabase> db) : db_(std::move(db)) {}

  // "FileOpHeadsStore { .. }"
  std::string describe() const override;
  Result<std::vector<Cid>> heads() const override;
  Status update(const Cid& new_head, std::span<const Cid> old_heads) override;
  // With a FileBlockstore of the same open file: the blocks and the head move in one
  // write transaction, one durable commit (all or nothing). Any other blockstore gets
  // the default two writes.
  Status update_with_blocks(Blockstore& blockstore, std::span<const std::pair<Cid, Bytes>> blocks,
                            const Cid& new_head, std::span<const Cid> old_heads) override;

  // Durable commits made on the open file so far, by either store (see FileDatabase).
  uint64_t durable_commits() const;

 private:
  std::shared_ptr<FileDatabase> db_;
};

}  // namespace vesk
