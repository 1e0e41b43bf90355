// Which nodes an embedding model has not covered yet: the work list of moving a
// repository to a new model (Repo.reembed). The list is made in one pass over the node
// map and worked through batch by batch, so that a long move commits as it goes and a
// second run lists only what an interrupted one left.
//
// Only reads immutable blocks through the handle's store: any number may run at once,
// on any threads, also alongside commits.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// A node whose current version has a summary but no embedding under the model asked.
struct EmbeddingGap {
  StableId id;
  Cid version;  // the node version the embedding belongs to
};

// Every node of the head commit, in ascending id order, whose version has a non-empty
// summary and no embedding under `model`. Empty without a commit. Fails with the node
// map's, the sidecar's or a node block's loading errors.
[[nodiscard]] Result<std::vector<EmbeddingGap>> embedding_gaps(const ReadonlyRepo& repo,
                                                               std::string_view model);

// The summary of each gap's version, read from the version's own block (so it is the
// text the gap was listed for, whatever the head holds now). Fails with its loading
// errors.
[[nodiscard]] Result<std::vector<std::string>> gap_summaries(const Blockstore& store,
                                                             std::span<const EmbeddingGap> gaps);

}  // namespace vesk
