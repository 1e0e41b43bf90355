// The lexical lane over every lexical vocabulary of a commit (LexicalQuery::
// every_analysis): a repository may hold nodes indexed under the simple analysis and
// others under the unicode one (lexical/analyzer.h). The query text is analysed once per
// vocabulary that holds documents and searched against that vocabulary's index, its
// terms weighted by their inverse document frequency over all the indexes together; a
// node carries one sparse vector, so the lists are disjoint and are merged by score.
// With one vocabulary present the result is that vocabulary's list as it is.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/node.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/settings.h"
#include "vesk/retrieve/sparse_index.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// The best `k` hits of `query` among the nodes of `head` (among `allowed`, ascending
// ids, when given), best first. Errors are those of building the indexes (sparse_cache.h).
[[nodiscard]] Result<std::vector<LaneHit>> lexical_lane(
    const Blockstore& store, const Commit* head, const LexicalQuery& query, size_t k,
    const std::vector<StableId>* allowed);

// For each of `nodes`: the share of the query's lexical weight the node holds, in
// [0, 1]. The query is analysed by the analysis of the node's lexical vector; each of
// its distinct terms weighs its inverse document frequency over every lexical index of
// `head` together (a term no index holds weighs as much as a term can), and the share is
// the weight of the terms the node holds over the weight of all. Nothing for a node
// without a lexical vector, or when the query has no term. Errors are those of building
// the indexes (sparse_cache.h).
[[nodiscard]] Result<std::vector<std::optional<float>>> lexical_shares(
    const Blockstore& store, const Commit* head, const LexicalQuery& query,
    std::span<const Node* const> nodes);

}  // namespace vesk
