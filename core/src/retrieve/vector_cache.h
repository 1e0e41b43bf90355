// VectorIndexCache: dense-lane indexes kept between retrievals of one repository, so a
// retrieval against a commit whose index was already built does not scan the node map
// again. An entry is keyed by what fixes the index's content: the head commit's node-map
// root, its embedding-sidecar root (absent when the commit has none) and the model. Equal
// keys mean equal trees, so an entry can never be stale.
//
// Bound: at most kMaxEntries (2) indexes are held; a new entry evicts the least recently
// used one. An index holds rows x dim 32-bit floats (about 150 MiB at 100k rows of 384),
// so the bound is kept small on purpose.
//
// Only successful builds are stored: a build that fails is attempted again by the next
// retrieval and fails there too. With VESK_DEBUG_VEC set, `vector_index_for` builds
// afresh every time (so each retrieval writes its diagnostics) and leaves the cache
// alone.
//
// Thread-safe: every member may be called from any number of threads at once. Two
// threads that miss on the same key may both build; both get equal indexes and the
// later one stays in the cache. Indexes handed out are immutable and shared.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codec/cid.h"
#include "objects/commit.h"
#include "retrieve/vector_index.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk {

struct VectorCacheKey {
  Cid nodes;
  std::optional<Cid> embeddings;
  std::string model;
  friend bool operator==(const VectorCacheKey&, const VectorCacheKey&) = default;
};

// The key of `head`'s index for `model`.
VectorCacheKey vector_cache_key(const Commit& head, std::string_view model);

class VectorIndexCache {
 public:
  static constexpr size_t kMaxEntries = 2;

  // The cached index for `key` (now the most recently used), or null.
  std::shared_ptr<const VectorIndex> find(const VectorCacheKey& key);
  // Stores `index` under `key`, replacing an entry of that key; evicts the least
  // recently used entry beyond kMaxEntries. REQUIRES: index not null.
  void put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<std::pair<VectorCacheKey, std::shared_ptr<const VectorIndex>>> entries_;  // MRU first
};

// The dense index of `head` for `model`: from `cache` when present there, otherwise
// built (build_vector_index) and, on success, stored. A null `cache`, or diagnostics
// switched on, always builds afresh. Errors are build_vector_index's.
[[nodiscard]] Result<std::shared_ptr<const VectorIndex>> vector_index_for(
    VectorIndexCache* cache, const Blockstore& store, const Commit* head, std::string_view model);

}  // namespace vesk
