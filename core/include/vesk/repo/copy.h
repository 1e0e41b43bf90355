// copy_repository: copies a repository from one pair of stores to another, e.g. from a
// repository file to PostgreSQL or back.
//
// Copies every block reachable from the source's operation heads through links (each
// once, with its bytes exactly as stored), then adds each source head to the
// destination's heads. Blocks go over in batches of kCopyBatch through the destination's
// put_many_trusted; blocks it already holds are left as they are. The heads are written
// last, so an interrupted copy leaves the destination's heads as they were and can
// simply be run again.
//
// The caller decides whether the destination may already hold heads (adding the
// source's heads to unrelated ones would leave histories without a common ancestor).
// Reads the source only; any number may run at once.
#pragma once

#include <cstdint>
#include <functional>

#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"
#include "vesk/codec/error.h"

namespace vesk {

inline constexpr size_t kCopyBatch = 1000;

struct CopyProgress {
  uint64_t blocks = 0;  // blocks copied so far
  uint64_t bytes = 0;   // their bytes
  uint64_t heads = 0;   // heads written (set at the end)
};

// Fails with the first read or write error, or with the store's not-found error for a
// linked block that the source lacks, or a decode error for a DAG-CBOR block whose links
// cannot be read. `on_batch`, when set, is called after each batch is written (and once
// at the end); returning false stops the copy with the io store error "copy: stopped".
[[nodiscard]] Result<CopyProgress> copy_repository(
    const Blockstore& source, const OpHeadsStore& source_heads, Blockstore& dest,
    OpHeadsStore& dest_heads, const std::function<bool(const CopyProgress&)>& on_batch = {});

}  // namespace vesk
