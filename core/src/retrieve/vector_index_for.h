// Making the dense index a lookup asks for, in steps (the policy is described in
// vesk/retrieve/vector_cache.h):
//   copy    - the head's own stored copy, read in place;
//   derive  - else from a base: the cache's index of the model, or the stored copy of
//             the nearest ancestor (retrieve/vector_derive.h, vector_ancestor.h);
//   build   - else from every embedding of the head (retrieve/vector_build.h);
//   persist - a derived or built index is written as the head's copy and read in place
//             from then on (retrieve/vector_persist.h), then kept in the cache.
//
// Thread rules: as VectorIndexCache's; the stores are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "retrieve/vector_diagnostics.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// Which index a lookup asks for: that of `head` for `model`.
struct DenseLookup {
  const Blockstore& store;
  const Commit* head = nullptr;  // null: the not-initialised error
  std::string_view model;
  VectorIndexCache* cache = nullptr;  // null: built afresh, no copy touched
  // Where a build's diagnostics go; set: built afresh every time, the cache left alone
  // (so that each lookup writes its lines).
  const VectorDiagnostics* diagnostics = nullptr;
};

// What a search asks of the index.
struct DenseQuery {
  std::span<const float> vector;
  size_t k = 0;
  const std::vector<StableId>* allowed = nullptr;  // only these ids (ascending); null: all
  std::vector<std::optional<Cid>>* versions = nullptr;  // receives each hit's node version
  // Scan exactly even where the cache has an approximate index (vector_cache.h).
  bool exact = false;
};

// The index `lookup` asks for, as vector_index_for gives it.
[[nodiscard]] Result<std::shared_ptr<const VectorIndex>> index_for(const DenseLookup& lookup);

// index_for, then the search `query` asks for, as vector_search_for does it (a copy found
// damaged by the scan is rebuilt and the search runs again).
[[nodiscard]] Result<std::vector<LaneHit>> search_for(const DenseLookup& lookup,
                                                      const DenseQuery& query);

}  // namespace vesk
