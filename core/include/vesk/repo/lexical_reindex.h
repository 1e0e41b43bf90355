// Moving a repository's nodes to one lexical analysis (lexical/analyzer.h): the nodes
// to move are listed once, then staged a batch per transaction, so a caller that commits
// each batch keeps what it committed when it is interrupted, and a second run lists
// only what is left.
//
// Pure functions of the handles and transactions given; any number may run at once.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"

namespace vesk {

// The ids of the nodes at `repo`'s head that a move to `analysis` rewrites, ascending:
// those without a sparse embedding and those with a vector of the other lexical
// vocabulary. Nodes already of `analysis`'s vocabulary, and nodes whose sparse
// embedding is of a vocabulary that is not lexical (a caller's own), are not listed.
// Empty for a repository without commits. Fails with the node map's load errors.
[[nodiscard]] Result<std::vector<StableId>> lexical_reindex_candidates(const ReadonlyRepo& repo,
                                                                      LexicalAnalysis analysis);

// Stages in `tx` (REQUIRES: opened on `base`) each node of `ids` that `base` holds and
// that still needs the move (as lexical_reindex_candidates judges it), with its lexical
// vector under `analysis` and the Snowball `language` (REQUIRES:
// lexical_language_known), everything else about it unchanged, and the embeddings of its
// old version attached to the new version. Returns how many nodes were staged. Fails
// with load errors (then `tx` may hold part of the batch: do not commit it).
[[nodiscard]] Result<size_t> stage_lexical_reindex(Transaction& tx, const ReadonlyRepo& base,
                                                   std::span<const StableId> ids,
                                                   std::string_view language,
                                                   LexicalAnalysis analysis);

}  // namespace vesk
