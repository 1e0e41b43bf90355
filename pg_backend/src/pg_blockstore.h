// PgBlockstore: the Blockstore of a PostgreSQL repository, on its `blocks` table
// (cid bytea primary key: the Cid's binary form; bytes bytea: the block).
//
// Reads go through a bounded in-process BlockCache first (PgStoreOptions::cache_bytes,
// 256 MiB by default); a block read from or written to the server is cached. Blocks
// never change, so the cache is never stale for blocks this or any client stores. A
// block deleted by another client may still be served from this client's cache.
//
// Every call is one statement on one pooled connection (pg_database.h), committed when
// it returns (the server's durability settings apply). put_many_trusted writes all its
// blocks in one SQL transaction, as insert-if-absent rows in key order (so concurrent
// writers of overlapping blocks never wait on each other in a cycle): all or none.
// Server and connection failures are io store errors "postgres: " + the server's text.
//
// Made by open_pg_stores (pg_stores.h). All operations may be called from any thread.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "block_cache.h"
#include "vesk/store/blockstore.h"

namespace vesk {

class PgConn;
class PgDatabase;

class PgBlockstore final : public Blockstore {
 public:
  PgBlockstore(std::shared_ptr<PgDatabase> db, size_t cache_bytes)
      : db_(std::move(db)), cache_(cache_bytes) {}

  // "PgBlockstore { .. }"
  std::string describe() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<std::optional<Bytes>> get(const Cid& cid) const override;
  // Insert or replace.
  Status put_trusted(const Cid& cid, const Bytes& bytes) override;
  Status delete_block(const Cid& cid) override;
  // One SQL transaction; blocks already stored are left as they are (equal Cids mean
  // equal bytes). An empty batch sends nothing.
  [[nodiscard]] Status put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) override;
  bool batches_writes() const override { return true; }
  // Pages through the table in key order, 10,000 rows per statement.
  Status list_blocks(const std::function<Status(const Cid&, uint64_t)>& visit) const override;
  // One SQL transaction.
  Status delete_blocks(std::span<const Cid> cids) override;
  // Rewrites the blocks table (and its TOAST table) with VACUUM FULL, so the bytes of
  // deleted rows leave the table's files; other sessions wait on the table meanwhile.
  // Returns 1, the table count. What the server's WAL and backups keep is theirs.
  Result<uint64_t> clear_free_space() override;
  // The same rewrite, reporting the blocks table's total size (with its TOAST table and
  // indexes) before and after.
  Result<StorageCompaction> compact_storage() override;

  // Whether `db` is the database this store writes to.
  bool uses(const PgDatabase& db) const { return db_.get() == &db; }
  // The rows of put_many_trusted, sent on `conn` inside the caller's open transaction.
  [[nodiscard]] Status insert_rows(PgConn& conn, std::span<const std::pair<Cid, Bytes>> blocks);
  // Caches blocks whose transaction has committed.
  void remember(std::span<const std::pair<Cid, Bytes>> blocks);

  const BlockCache& cache() const { return cache_; }

 private:
  std::shared_ptr<PgDatabase> db_;
  mutable BlockCache cache_;
};

}  // namespace vesk
