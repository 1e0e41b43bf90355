// Building a commit's dense index from its embeddings (build_vector_index in
// vesk/retrieve/vector_index.h gives the contract): one pass over the node map, the
// embedding buckets of all its nodes found in one descent of the sidecar, then every
// bucket read where it lies and its vector copied into the row layout.
//
// Thread rules: pure; reads immutable blocks through the store.
#pragma once

#include <string_view>

#include "retrieve/vector_diagnostics.h"
#include "vesk/codec/error.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct VectorBuildRequest {
  const Blockstore& store;
  const Commit* head = nullptr;  // null: the not-initialised error
  std::string_view model;
  VectorIndexOrigin* origin = nullptr;  // filled on success when given
  unsigned segment_bits = kSegmentBits;  // the row layout
  const VectorDiagnostics* diagnostics = nullptr;  // null: no diagnostics written
};

// The index `request` asks for, as build_vector_index gives it; its diagnostics go to
// `request.diagnostics`.
[[nodiscard]] Result<VectorIndex> build_vector_index(const VectorBuildRequest& request);

}  // namespace vesk
