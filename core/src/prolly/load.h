// Reading chunks back from a block store, shared by lookup, the cursor and edits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>

#include "prolly/chunk.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

class SharedChunkCache;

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

// Decoded chunks by Cid, for readers that pass through the same chunks more than once.
using ChunkCache = std::unordered_map<Cid, std::shared_ptr<const ProllyChunk>, CidHash>;

// What a descent along the first children tells about a tree.
struct FirstPath {
  size_t height = 0;                  // chunks on the path: 1 for a lone leaf
  std::optional<ProllyKey> min_key;   // the first leaf's first key; none when it is empty
};
// Descends from `root` along the first children to a leaf, putting every chunk passed
// (the leaf too) into `cache`; chunks not in `cache` come from `shared` when given
// (prolly/shared_chunk_cache.h), else from the store. Fails as load_chunk, or with
// too_deep_error.
[[nodiscard]] Result<FirstPath> descend_first(const Blockstore& store, const Cid& root,
                                              ChunkCache& cache,
                                              SharedChunkCache* shared = nullptr);

}  // namespace vesk::prolly
