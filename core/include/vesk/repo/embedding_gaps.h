// Which nodes an embedding model has not covered yet: the work list of moving a
// repository to a new model (Repo.reembed), read batch by batch so that a long move
// commits as it goes and a second run picks up where an interrupted one stopped.
//
// Only reads immutable blocks through the handle's store: any number may run at once,
// on any threads, also alongside commits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk {

// A node whose current version has a summary but no embedding under the model asked.
struct EmbeddingGap {
  StableId id;
  Cid version;          // the node version the embedding belongs to
  std::string summary;  // the text to embed (never empty)
};

// Up to `limit` nodes of the head commit, in ascending id order and after `after` (from
// the first node when unset), whose version has a non-empty summary and no embedding
// under `model`. Empty without a commit or when none is left. Fails with the node map's,
// the sidecar's or a node block's loading errors.
[[nodiscard]] Result<std::vector<EmbeddingGap>> embedding_gaps(const ReadonlyRepo& repo,
                                                               std::string_view model,
                                                               const std::optional<StableId>& after,
                                                               size_t limit);

}  // namespace vesk
