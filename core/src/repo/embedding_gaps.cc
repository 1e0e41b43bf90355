#include "vesk/repo/embedding_gaps.h"

#include <algorithm>

#include "index/keys.h"
#include "index/reads.h"
#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

Result<std::vector<EmbeddingGap>> embedding_gaps(const ReadonlyRepo& repo,
                                                 std::string_view model,
                                                 const std::optional<StableId>& after,
                                                 size_t limit) {
  std::vector<EmbeddingGap> out;
  const Commit* head = repo.head_commit().get();
  if (!head || limit == 0) return out;
  const Blockstore& store = *repo.blockstore();
  const std::optional<prolly::ProllyKey> start =
      after ? std::optional(node_key(*after)) : std::nullopt;
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (out.size() < limit) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    if (start && item->first <= *start) continue;
    // The sidecar first: on a second run most nodes are covered, and a bucket's model
    // names are cheaper to read than the node.
    VESK_TRY(models, embedding_models(store, head->embeddings, item->second));
    if (std::binary_search(models.begin(), models.end(), model)) continue;
    VESK_TRY(node, load_node(store, item->second));
    if (!node.summary || node.summary->empty()) continue;
    out.push_back(EmbeddingGap{node.id, item->second, std::move(*node.summary)});
  }
  return out;
}

}  // namespace vesk
