// Finding the stored copy a process derives a new head's dense index from when its cache
// has none: the copy of the nearest ancestor of the head. A process that opens a
// repository, commits and retrieves holds no index of the previous head in memory, but
// the process before it stored that head's copy (retrieve/vector_persist.h) under the
// key of what the index was derived from, which the parent commit names (its node-map
// and embedding-sidecar roots). Finding it costs one commit read and one manifest lookup
// per ancestor tried (the keys of the stored copies are read once, before), then the
// copy's load.
//
// Thread rules: pure over the stores, which are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "retrieve/vector_persist.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct AncestorCopy {
  VectorCacheKey key;  // of the ancestor's index
  // Read in place, as load_persisted_index gives it; nothing when the copy is damaged
  // (its manifest is there but the copy cannot be read whole): it is then only to be
  // replaced.
  std::optional<PersistedIndex> persisted;
  std::string manifest;  // the copy's manifest key
};

// The stored copy, for `model` laid out with `segment_bits`, of the nearest ancestor of
// `head` that has one: breadth first over the parents (the parents themselves first), at
// most kAncestorsSearched commits read. Nothing when `derived` is null, holds no copy at
// all (then no commit is read) or none of them has a copy. An ancestor with `head`'s own
// trees is passed over (its copy is `head`'s, looked for before), and so is a commit
// that cannot be read: this only finds a cheaper start, never a result.
std::optional<AncestorCopy> find_ancestor_copy(const Blockstore& store,
                                               const std::shared_ptr<DerivedStore>& derived,
                                               const Commit& head, std::string_view model,
                                               unsigned segment_bits);

}  // namespace vesk
