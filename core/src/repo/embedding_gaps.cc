/*
 * Finds the node versions in the head commit that have a non-empty summary but no embedding for a
 * given model, and reloads their summaries for embedding. embedding_gaps walks the head's node map
 * in key order. gap_summaries loads each gap's node version again and returns the summaries in the
 * same order as the gaps.
 */
#include "vesk/repo/embedding_gaps.h"

#include <algorithm>

#include "index/reads.h"
#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

Result<std::vector<EmbeddingGap>> embedding_gaps(const ReadonlyRepo& repo,
                                                 std::string_view model) {
  std::vector<EmbeddingGap> out;
  const Commit* head = repo.head_commit().get();
  if (!head) return out;
  const Blockstore& store = *repo.blockstore();
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    // The sidecar first: on a second run most nodes are covered, and a bucket's model
    // names are cheaper to read than the node.
    VESK_TRY(models, embedding_models(store, head->embeddings, item->second));
    // binary_search relies on embedding_models returning the model names sorted.
    if (std::binary_search(models.begin(), models.end(), model)) continue;
    VESK_TRY(node, load_node(store, item->second));
    // A node with no summary, or an empty one, has nothing to embed and is not a gap.
    if (!node.summary || node.summary->empty()) continue;
    out.push_back(EmbeddingGap{node.id, item->second});
  }
  return out;
}

Result<std::vector<std::string>> gap_summaries(const Blockstore& store,
                                               std::span<const EmbeddingGap> gaps) {
  std::vector<std::string> out;
  out.reserve(gaps.size());
  for (const EmbeddingGap& gap : gaps) {
    VESK_TRY(node, load_node(store, gap.version));
    // An absent summary gives an empty string, which keeps `out` index-aligned with `gaps`.
    out.push_back(node.summary.value_or(std::string()));
  }
  return out;
}

}  // namespace vesk
