// OpHeadsStore: the set of current operation heads, the Cids of the operations no other
// operation has superseded yet. Empty means not initialised; several heads mean that
// writers advanced from the same state and the next open merges them.
// All operations may be called from any number of threads at once.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"

namespace vesk {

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
};

}  // namespace vesk
