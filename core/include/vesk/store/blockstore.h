// Blockstore: immutable blocks (canonical object bytes) kept under their Cids. Every
// implementation gives the same semantics; they share `put`'s verification and `walk`.
// All operations may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"

namespace vesk {

class BlockWalk;
class DerivedStore;

// What Blockstore::compact_storage did: the storage's size in bytes before and after,
// or why it was left as it is (empty when it was compacted or has nothing to compact).
struct StorageCompaction {
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
  std::string skipped;
};

class Blockstore : public std::enable_shared_from_this<Blockstore> {
 public:
  virtual ~Blockstore() = default;

  // One line for diagnostics.
  virtual std::string describe() const = 0;
  // Whether a block is stored under `cid`.
  [[nodiscard]] virtual Result<bool> has(const Cid& cid) const = 0;
  // The stored bytes, or nothing when absent (absence is not an error here). The
  // returned buffer is the caller's to keep; it never changes.
  [[nodiscard]] virtual Result<std::optional<Bytes>> get(const Cid& cid) const = 0;
  // Verified insert: bytes claimed under a SHA2-256 or BLAKE3-256 Cid are re-hashed
  // (before any lock or transaction) and refused with the cid mismatch error when they
  // differ in any field; bytes under any other hash code are stored unverified.
  [[nodiscard]] Status put(const Cid& cid, const Bytes& bytes);
  // Insert without verification, for callers that have just computed `cid` from the
  // same bytes. Replaces any buffer stored under `cid`.
  [[nodiscard]] virtual Status put_trusted(const Cid& cid, const Bytes& bytes) = 0;
  // Removes the block if present; removing an absent block succeeds.
  [[nodiscard]] virtual Status delete_block(const Cid& cid) = 0;
  // Stores every pair as put_trusted does. Stores whose writes are costly one by one
  // (batches_writes) do it in one write: all pairs or, on failure, none.
  [[nodiscard]] virtual Status put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks);
  // Whether each single write is expensive (a durable commit), so that writers of many
  // blocks should collect them and hand them over with put_many_trusted.
  virtual bool batches_writes() const { return false; }
  // Hands each block of `cids` to `visit` in order: visit(i, its bytes, or nothing when
  // absent). The bytes are valid only during that call (a store may hand out views of
  // its own pages, read in one snapshot for the whole call). Stops at, and returns, the
  // first failure of `visit`; a read failure is the store's error. The default reads
  // each block with `get`.
  [[nodiscard]] virtual Status read_blocks(
      std::span<const Cid> cids,
      const std::function<Status(size_t, std::optional<ByteView>)>& visit) const;
  // Hands the Cid and byte size of every stored block to `visit`, in no particular
  // order; stops at, and returns, the first failure of `visit`. Blocks written or
  // removed during the call may or may not be seen. The default fails with an io error
  // naming the store: a store that cannot list its blocks cannot be collected (gc).
  [[nodiscard]] virtual Status list_blocks(
      const std::function<Status(const Cid&, uint64_t size)>& visit) const;
  // Removes every block of `cids` (absent ones succeed), as delete_block does; stores
  // whose writes are costly (batches_writes) do it in one write. The default removes
  // them one by one.
  [[nodiscard]] virtual Status delete_blocks(std::span<const Cid> cids);
  // Overwrites the space that removed blocks occupied (free pages of a file, dead rows
  // of a table) so their bytes no longer remain in the store's storage, and returns how
  // many units (pages, tables) it cleared. Space still visible to a reader of an older
  // snapshot is left for a later call. The default has nothing to clear.
  [[nodiscard]] virtual Result<uint64_t> clear_free_space() { return uint64_t(0); }
  // Gives the space of removed blocks back to the system where the store can (a file
  // rewritten compactly, a table rewritten), and reports the storage's size before and
  // after in bytes. A store that cannot do it safely now (another process has the file
  // open) leaves its storage as it is and says so in `skipped`. The default reports
  // nothing done.
  [[nodiscard]] virtual Result<StorageCompaction> compact_storage() {
    return StorageCompaction{};
  }
  // Where this store keeps derived data (store/derived_store.h), sharing its lifetime
  // with the store; null when it keeps none (the default).
  virtual std::shared_ptr<DerivedStore> derived_store() const { return nullptr; }

  // Lazily visits every block reachable from `root` through links, each once,
  // depth-first pre-order. The walk keeps this store alive.
  BlockWalk walk(const Cid& root) const;

  // `get` that turns absence into the store's not-found error.
  [[nodiscard]] Result<Bytes> get_required(const Cid& cid) const;
};

}  // namespace vesk
