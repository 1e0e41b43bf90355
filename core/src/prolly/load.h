// Reading chunks back from a block store, shared by lookup, the cursor and edits.
#pragma once

#include <cstddef>

#include "codec/cid.h"
#include "prolly/chunk.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk::prolly {

// Trees built here stay far below this height (chunks hold at least 16 items); a path
// longer than this can only come from a forged chunk pointing back at an ancestor, and
// readers stop there with a decode error instead of descending forever.
inline constexpr size_t kMaxTreeHeight = 64;

// The chunk stored under `cid`. A store failure is passed on; a missing block fails
// with the store's not-found error naming `cid`; bytes that are not a chunk fail with
// the chunk decode error. Thread-safe as far as the store's `get` is.
[[nodiscard]] Result<ProllyChunk> load_chunk(const Blockstore& store, const Cid& cid);

// The decode error for a path deeper than kMaxTreeHeight.
Error too_deep_error();

}  // namespace vesk::prolly
