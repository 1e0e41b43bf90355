// Listing the nodes a filter selects through the node filter index of the search lanes,
// so that a listing scoped by property equalities costs what its matches cost rather
// than a walk of the whole node map (once the index of the node map is cached; it is
// derived from the previous one after a commit).
//
// Thread-safe, as the handle and the index cache are.
#pragma once

#include <vector>

#include "vesk/codec/error.h"
#include "vesk/objects/node.h"
#include "vesk/prolly/chunk_cache_handle.h"
#include "vesk/repo/graph_reads.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk {

// What list_nodes(repo, filter) returns (ascending id order, at most filter.limit),
// answered by the filter index when `filter.where` holds equalities of indexed kinds
// (scalars), else by list_nodes itself. `chunks`, when given, serves the node reads.
[[nodiscard]] Result<std::vector<Node>> scoped_nodes(const ReadonlyRepo& repo,
                                                     const NodeFilter& filter,
                                                     prolly::SharedChunkCache* chunks = nullptr);

}  // namespace vesk
