// gc: removes the blocks of a repository that no operation reaches, the ones failed or
// refused commits and interrupted writes leave behind. Everything an operation head
// reaches through links (the operation log, every view, commit, tree, node, edge and
// embedding of every operation, so every `at()` and `diff()` keeps working) stays.
//
// The reachable set is walked first (every link of every block, as fsck follows them),
// then the store is listed and the rest removed. The walk refuses to guess: when a
// reachable block is absent, cannot be read or does not parse, nothing is removed.
//
// Thread rules: no writer may store blocks and move heads meanwhile. Where the heads
// store has a maintenance lock (several processes write it) the caller holds it for
// the whole call; otherwise the caller keeps its own process's writers out.
#pragma once

#include <cstdint>

#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk {

struct GcReport {
  uint64_t blocks_kept = 0;     // reachable from the heads
  uint64_t blocks_removed = 0;
  uint64_t bytes_removed = 0;
};

// Removes every block of `store` that the heads of `heads` do not reach. Fails,
// removing nothing, for a repository without an operation (the not-initialised error),
// with "gc: missing block <cid> (linked from <cid>); the repository is damaged, nothing
// was removed: run fsck" or "gc: undecodable block <cid>: ...; ..." for a damaged one,
// with the store's errors, and when the store cannot list its blocks.
[[nodiscard]] Result<GcReport> collect_garbage(Blockstore& store, const OpHeadsStore& heads);

}  // namespace vesk
