// DerivedStore: an optional capability of a store to keep derived data beside the
// repository's blocks: records that can be recomputed from the blocks at any time (the
// persisted dense indexes, retrieve/vector_persist.h). Nothing the repository needs for
// correctness lives here: a reader treats a missing, partial or damaged record as absent
// and recomputes it, so a store may drop records at will.
//
// Records are byte strings under byte-string keys. Readers get views straight into the
// store's memory (no copy) that stay valid only inside the `read` call that found them.
//
// Stores that cannot keep such data cheaply (the memory stores, remote stores) simply do
// not offer it: Blockstore::derived_store gives null. All operations may be called from
// any number of threads at once.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"

namespace vesk {

// Lookups inside one consistent snapshot of the records.
class DerivedReader {
 public:
  virtual ~DerivedReader() = default;
  // The record under `key`, or nothing. The view is valid until the `read` call that
  // handed out this reader returns.
  [[nodiscard]] virtual Result<std::optional<ByteView>> find(ByteView key) const = 0;
  // Visits every record in key order until `visit` returns false; views as for `find`.
  [[nodiscard]] virtual Status for_each(
      const std::function<bool(ByteView key, ByteView value)>& visit) const = 0;
};

class DerivedStore {
 public:
  virtual ~DerivedStore() = default;
  // Runs `body` with a reader on a snapshot taken now; returns what `body` returns, or
  // the store's error when no snapshot can be taken. `body` must not write to the store
  // (nor to the blockstore it belongs to).
  [[nodiscard]] virtual Status read(const std::function<Status(const DerivedReader&)>& body) const = 0;
  // In one durable write: removes the keys of `erase`, then stores each record of `put`
  // whose key is absent (a present key keeps its record). All or, on failure, nothing.
  [[nodiscard]] virtual Status update(std::span<const std::pair<std::string, Bytes>> put,
                                      std::span<const std::string> erase) = 0;
  // As `update`, and then, in the same write, removes the keys `sweep` gives when called
  // with a reader on the records as that write leaves them (its own puts and erasures
  // included; views valid during the call only). So what `sweep` decides from the records
  // cannot be overtaken by another write between its reading and the removal. `sweep`
  // may run more than once (a write that is tried again); it must only read, and when it
  // fails the write is done without its removals. A store that
  // cannot run it inside its write (the default) does the `update` alone and removes
  // nothing more: a sweep is only ever a reclaim of space.
  [[nodiscard]] virtual Status update_and_sweep(
      std::span<const std::pair<std::string, Bytes>> put, std::span<const std::string> erase,
      const std::function<Result<std::vector<std::string>>(const DerivedReader&)>& sweep) {
    (void)sweep;
    return update(put, erase);
  }
  // Removes every record, in one durable write.
  [[nodiscard]] virtual Status clear() = 0;
};

}  // namespace vesk
