/*
 * Lists the nodes a filter selects. It uses the filter index when there is a head commit and
 * property conditions, and falls back to list_nodes when there are none or when matching_ids
 * cannot answer. The limit truncates the id list before loading, so ids without a node can leave
 * fewer results than the limit.
 */
#include "vesk/retrieve/scoped_nodes.h"

#include <utility>

#include "retrieve/filter_index.h"

namespace vesk {

Result<std::vector<Node>> scoped_nodes(const ReadonlyRepo& repo, const NodeFilter& filter,
                                       prolly::SharedChunkCache* chunks) {
  const Commit* head = repo.head_commit().get();
  if (!head || filter.where.empty()) return list_nodes(repo, filter);
  VESK_TRY(index, filter_index_for(*repo.blockstore(), head));
  std::optional<std::vector<StableId>> ids = matching_ids(*index, filter.ntype, filter.where);
  if (!ids) return list_nodes(repo, filter);
  if (filter.limit && ids->size() > *filter.limit) ids->resize(size_t(*filter.limit));
  VESK_TRY(found, repo.get_nodes(*ids, chunks));
  std::vector<Node> out;
  out.reserve(found.size());
  for (auto& node : found)
    if (node) out.push_back(std::move(*node));
  return out;
}

}  // namespace vesk
