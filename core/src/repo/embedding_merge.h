// The three-way merge of embedding sidecars (maps from a node version's embedding key to
// the bucket of its embeddings, one entry per model). Keys merge as any map does
// (map_merge.h); a bucket that several sides changed differently is merged model by
// model with the same rules, so two writers that attach different models to one node
// version keep both, and only a model they wrote differently is a conflict.
//
// Stores what it builds with `put_trusted`. Thread rules are the store's: any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "repo/map_merge.h"

namespace vesk {

// A model whose vector the sides wrote differently for one node version: every side's
// bucket for the key (absent: none), in side order, and the merged bucket kept.
struct EmbeddingConflict {
  prolly::ProllyKey key;
  std::string model;
  std::vector<std::optional<Cid>> sides;
  std::optional<Cid> chosen;
};

struct SidecarMerged {
  Cid root;
  std::vector<EmbeddingConflict> conflicts;  // ascending (key, model)
};

// Merges the sidecars of `sides` against `base`. REQUIRES: at least one side. Fails with
// the map merge's errors, or the loading and decoding errors of a conflicting bucket.
[[nodiscard]] Result<SidecarMerged> merge_sidecars_against(Blockstore& store, const Cid& base,
                                                           std::span<const MergeSide> sides);

}  // namespace vesk
