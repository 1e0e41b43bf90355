// A cache of decoded tree chunks, as the point reads by id of repo/graph_reads.h use
// it, seen from above the core: an opaque object a caller makes once per block store and
// hands to those reads. What it keeps and how it is bounded: prolly/shared_chunk_cache.h.
#pragma once

#include <memory>

namespace vesk::prolly {

class SharedChunkCache;

// A new, empty cache with the default byte budget. Thread-safe to share.
std::shared_ptr<SharedChunkCache> make_shared_chunk_cache();

}  // namespace vesk::prolly
