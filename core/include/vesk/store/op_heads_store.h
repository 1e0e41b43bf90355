// OpHeadsStore: the set of current operation heads, the Cids of the operations no other
// operation has superseded yet. Empty means not initialised; several heads mean that
// writers advanced from the same state and the next open merges them.
// All operations may be called from any number of threads at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"

namespace vesk {

class Blockstore;

// Held by maintenance work (gc) for its whole run; released when destroyed.
class MaintenanceLock {
 public:
  virtual ~MaintenanceLock() = default;
};

class OpHeadsStore {
 public:
  virtual ~OpHeadsStore() = default;

  // One line for diagnostics.
  virtual std::string describe() const = 0;
  // All current heads, without duplicates, in ascending Cid order.
  [[nodiscard]] virtual Result<std::vector<Cid>> heads() const = 0;
  // Adds `new_head`, then removes every listed old head that is present, atomically:
  // no reader sees one change without the other. Not a compare-and-swap.
  [[nodiscard]] virtual Status update(const Cid& new_head, std::span<const Cid> old_heads) = 0;

  // Stores `blocks` in `blockstore` (as its put_many_trusted) and then moves the heads
  // (as `update`): the last step of a commit. A store that shares one database with
  // `blockstore` does both in one atomic write, so either all of it is stored or, on
  // failure, none. The default makes the two writes in that order, so a head never names
  // a block that is not stored yet; a failure between them leaves only unreferenced
  // blocks behind.
  [[nodiscard]] virtual Status update_with_blocks(Blockstore& blockstore,
                                                  std::span<const std::pair<Cid, Bytes>> blocks,
                                                  const Cid& new_head,
                                                  std::span<const Cid> old_heads);

  // For stores that several processes write at once: waits until no other writer is
  // between storing its blocks and moving the heads, and keeps every writer out of that
  // step (its update_with_blocks waits) until the returned lock is destroyed, so that
  // maintenance sees each commit whole or not at all. Null (the default): one process
  // writes these stores, and the caller keeps that process's own writers out.
  [[nodiscard]] virtual Result<std::unique_ptr<MaintenanceLock>> maintenance_lock() {
    return std::unique_ptr<MaintenanceLock>();
  }
};

}  // namespace vesk
