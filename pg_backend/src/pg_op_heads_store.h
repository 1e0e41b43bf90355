// PgOpHeadsStore: the OpHeadsStore of a PostgreSQL repository, on its `op_heads` table
// (one row per head; cid bytea primary key: the Cid's binary form).
//
// `heads` reads every row in one statement (a snapshot), parses each key as a binary Cid
// and sorts them ascending; a key that does not parse fails the call with the io store
// error "parse op-head key: " + the identifier error text. `update` is one statement,
// and so one SQL transaction: it inserts the new head (if absent) and deletes the listed
// old heads, so other clients see either the old set or the new one. It is not a
// compare-and-swap: two writers that both replace head A each add their own head and
// both succeed, leaving two heads for the next open to merge. Heads are never cached.
// Server and connection failures are io store errors "postgres: " + the server's text.
//
// Made by open_pg_stores (pg_stores.h). All operations may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "vesk/store/op_heads_store.h"

namespace vesk {

class PgDatabase;
class PgLease;

// A server-wide lock on one repository's initialisation, held by one client at a time
// for as long as the object lives (on a connection of its own; a client that dies loses
// it with its connection).
class PgInitLock {
 public:
  PgInitLock(std::unique_ptr<PgLease> lease, std::string name);
  ~PgInitLock();
  PgInitLock(PgInitLock&&) noexcept;
  PgInitLock(const PgInitLock&) = delete;
  PgInitLock& operator=(const PgInitLock&) = delete;

 private:
  std::unique_ptr<PgLease> lease_;
  std::string name_;
};

class PgOpHeadsStore final : public OpHeadsStore {
 public:
  explicit PgOpHeadsStore(std::shared_ptr<PgDatabase> db) : db_(std::move(db)) {}

  // "PgOpHeadsStore { .. }"
  std::string describe() const override;
  Result<std::vector<Cid>> heads() const override;
  Status update(const Cid& new_head, std::span<const Cid> old_heads) override;
  // With this repository's PgBlockstore: the blocks and the head move in one SQL
  // transaction, which first takes the maintenance lock shared (so it waits while
  // maintenance holds it), unless this store holds that lock itself (maintenance that
  // moves the heads, as purge does). Other block stores: the default.
  Status update_with_blocks(Blockstore& blockstore, std::span<const std::pair<Cid, Bytes>> blocks,
                            const Cid& new_head, std::span<const Cid> old_heads) override;
  // A server-wide advisory lock of this repository, held exclusively on a connection
  // of its own (a client that dies loses it with its connection). While it is held,
  // this store's own head moves skip the shared lock they would wait on.
  Result<std::unique_ptr<MaintenanceLock>> maintenance_lock() override;

  // Waits for and takes the repository's initialisation lock. A client that finds no
  // heads takes it, looks again and initialises only if there are still none, so that
  // clients opening a new repository at once make one root operation, not several
  // unrelated ones.
  [[nodiscard]] Result<PgInitLock> init_lock() const;

 private:
  std::shared_ptr<PgDatabase> db_;
  // How many maintenance locks this store holds (shared with the locks, which may
  // outlive a moved-from store).
  std::shared_ptr<std::atomic<int>> maintenance_held_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vesk
