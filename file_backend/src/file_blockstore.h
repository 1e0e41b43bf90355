// FileBlockstore: the Blockstore of a repository file, on its "vesk_objects" table
// (key: the Cid's binary form; value: the block's bytes). It offers the file's derived
// data through derived_store (file_derived_store.h).
//
// Every operation runs in its own LMDB transaction: reads in a read transaction (a
// snapshot; any number at once), writes in a write transaction committed durably (synced
// to disk) before the call returns. `get` copies the value out of the engine's page into
// a new buffer that the caller owns. Every engine failure is an io store error
// "lmdb: " + the engine's text.
//
// Made by open_file_stores (file_stores.h); shares the open file with the
// FileOpHeadsStore made with it. All operations may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "vesk/store/blockstore.h"

namespace vesk {

class FileDatabase;

class FileBlockstore final : public Blockstore {
 public:
  explicit FileBlockstore(std::shared_ptr<FileDatabase> db);

  // "FileBlockstore { .. }"
  std::string describe() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<std::optional<Bytes>> get(const Cid& cid) const override;
  // All of them in one read transaction, each handed out as a view of its page (no
  // copy); the views die when `visit` returns.
  Status read_blocks(std::span<const Cid> cids,
                     const std::function<Status(size_t, std::optional<ByteView>)>& visit)
      const override;
  Status put_trusted(const Cid& cid, const Bytes& bytes) override;
  Status delete_block(const Cid& cid) override;
  // Lists the table in one read transaction (a snapshot), in key order.
  Status list_blocks(const std::function<Status(const Cid&, uint64_t)>& visit) const override;
  // All in one write transaction and one durable commit.
  Status delete_blocks(std::span<const Cid> cids) override;

  // Stores every pair as put_trusted does, all in one write transaction and one durable
  // commit: either all are stored or, on failure, none. An empty batch commits nothing.
  // Blocks already in the file are not written again (equal Cids mean equal bytes).
  [[nodiscard]] Status put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) override;
  bool batches_writes() const override { return true; }
  // Zeroes the file's free pages (FileDatabase::clear_free_pages).
  Result<uint64_t> clear_free_space() override;
  // Rewrites the file compactly (FileDatabase::compact_file).
  Result<StorageCompaction> compact_storage() override;
  // The file's derived data (file_derived_store.h).
  std::shared_ptr<DerivedStore> derived_store() const override { return derived_; }

  // Durable commits made on the open file so far, by either store (see FileDatabase).
  uint64_t durable_commits() const;

 private:
  friend class FileOpHeadsStore;  // joins a commit's blocks to its head move
  std::shared_ptr<FileDatabase> db_;
  std::shared_ptr<DerivedStore> derived_;
};

}  // namespace vesk
