/*
 * Loads and decodes single chunks from the store, and walks the leftmost path of a tree to learn
 * its height and smallest key, caching every chunk it passes.
 */
#include "prolly/load.h"

#include <string>

#include "prolly/shared_chunk_cache.h"

namespace vesk::prolly {

Result<ProllyChunk> load_chunk(const Blockstore& store, const Cid& cid) {
  VESK_TRY(bytes, store.get(cid));
  if (!bytes) return fail(Error::not_found(cid));
  return decode_chunk(bytes->view());
}

Result<FirstPath> descend_first(const Blockstore& store, const Cid& root, ChunkCache& cache,
                                SharedChunkCache* shared) {
  Cid cid = root;
  // height counts chunks visited, so a root that is itself a leaf gives 1; the cap stops a chunk
  // that links back to an ancestor.
  for (size_t height = 1;; ++height) {
    if (height > kMaxTreeHeight) return fail(too_deep_error());
    std::shared_ptr<const ProllyChunk> chunk;
    if (auto it = cache.find(cid); it != cache.end()) {
      chunk = it->second;
    } else if (shared) {
      VESK_TRY(held, shared->get(store, cid));
      chunk = std::move(held);
      cache.emplace(cid, chunk);
    } else {
      VESK_TRY(loaded, load_chunk(store, cid));
      chunk = std::make_shared<const ProllyChunk>(std::move(loaded));
      cache.emplace(cid, chunk);
    }
    if (chunk->leaf) {
      FirstPath path{height, std::nullopt};
      // An empty leaf leaves min_key unset.
      if (!chunk->entries.empty()) path.min_key = chunk->entries.front().key;
      return path;
    }
    cid = chunk->children.front();
  }
}

Error too_deep_error() {
  return Error::decode("prolly tree deeper than " + std::to_string(kMaxTreeHeight) + " levels");
}

}  // namespace vesk::prolly
