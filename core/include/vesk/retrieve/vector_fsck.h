// Checking and dropping the persisted dense indexes of a store's derived data
// (retrieve/vector_persist.h). Derived data is never needed for correctness, so what
// this finds is reported apart from the repository's own problems: a damaged copy only
// costs a rebuild, and dropping every copy is always safe.
//
// The check reads every record: each manifest must decode, and every segment and origin
// run it lists must be present, whole (sizes, ids, node versions and row checksums)
// and of the content its key names (its value hashes to the key);
// records no manifest lists are counted as unused (a rebuild never needs them; the next
// write of a copy removes them), with the bytes their values hold. A
// manifest written in another record version is not read (nothing finds it), so its
// records count as unused too. Writes nothing.
// Thread rules: as the store's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/store/derived_store.h"
#include "vesk/codec/error.h"

namespace vesk {

struct DenseCopyReport {
  uint64_t records = 0;    // every record of the derived data
  uint64_t bytes = 0;      // the bytes of their values
  uint64_t manifests = 0;  // persisted indexes
  uint64_t unused = 0;     // segment and origin records no manifest lists
  uint64_t unused_bytes = 0;  // their values' bytes: what removing them reclaims
  // One line each: "<key as hex>: <what is wrong>", in key order.
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

// Checks as above; fails only when the records cannot be read.
[[nodiscard]] Result<DenseCopyReport> check_dense_copies(const DerivedStore& store);

}  // namespace vesk
