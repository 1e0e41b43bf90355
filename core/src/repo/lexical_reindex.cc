/*
 * Finds and restages the nodes of the head commit whose sparse embedding was made with a different
 * lexical analysis, or that have none. lexical_reindex_candidates walks the head's whole node map
 * and returns the matching ids sorted. stage_lexical_reindex takes such ids and looks up their
 * current versions and embedding buckets in batches. It reapplies the analysis and adds each
 * changed node, with its old embeddings, to the transaction. Both use needs_move as the test, so
 * an id that stopped qualifying in between is skipped.
 */
#include "vesk/repo/lexical_reindex.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "index/keys.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

// A node without a sparse embedding always qualifies; one whose vocab id yields no analysis from
// lexical_analysis_of is left alone, since only a known analysis that differs counts.
bool needs_move(const Node& node, LexicalAnalysis analysis) {
  if (!node.sparse_embed) return true;
  auto current = lexical_analysis_of(node.sparse_embed->vocab_id);
  return current && *current != analysis;
}

}  // namespace

Result<std::vector<StableId>> lexical_reindex_candidates(const ReadonlyRepo& repo,
                                                        LexicalAnalysis analysis) {
  std::vector<StableId> out;
  const Commit* head = repo.head_commit().get();
  if (!head) return out;
  const Blockstore& store = *repo.blockstore();
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    if (needs_move(node, analysis)) out.push_back(node.id);
  }
  // The cursor yields nodes in key order, not id order, so the ids are sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

Result<size_t> stage_lexical_reindex(Transaction& tx, const ReadonlyRepo& base,
                                     std::span<const StableId> ids, std::string_view language,
                                     LexicalAnalysis analysis) {
  const Commit* head = base.head_commit().get();
  if (!head || ids.empty()) return size_t(0);
  const Blockstore& store = *base.blockstore();
  std::vector<ProllyKey> keys;
  keys.reserve(ids.size());
  for (const StableId& id : ids) keys.push_back(node_key(id));
  VESK_TRY(versions, prolly::lookup_unordered(store, head->nodes, keys));
  // The embedding buckets of the old versions, looked up together.
  std::vector<ProllyKey> bucket_keys;
  // bucket_keys gets one entry per found version, in the order of versions; the loop below relies
  // on that order to pair each version with its bucket through next_bucket.
  for (const auto& version : versions)
    if (version) bucket_keys.push_back(embedding_key(*version));
  std::vector<std::optional<Cid>> buckets;
  if (head->embeddings && !bucket_keys.empty()) {
    VESK_TRY(found, prolly::lookup_unordered(store, *head->embeddings, bucket_keys));
    buckets = std::move(found);
  }
  size_t staged = 0, next_bucket = 0;
  for (const auto& version : versions) {
    if (!version) continue;
    // buckets stays empty when the head has no embeddings map, so every bucket is absent then;
    // next_bucket also advances for versions that needs_move skips, which keeps it aligned with
    // bucket_keys.
    const std::optional<Cid> bucket =
        next_bucket < buckets.size() ? buckets[next_bucket] : std::nullopt;
    ++next_bucket;
    VESK_TRY(node, load_node(store, *version));
    if (!needs_move(node, analysis)) continue;
    apply_lexical(node, language, analysis);
    VESK_TRY(cid, tx.add_node(node));
    // The bucket's entries are re-added under the new node's Cid, since the bucket key was derived
    // from the old version.
    if (bucket) {
      VESK_TRY(entries, load_embedding_bucket(store, *bucket));
      for (EmbeddingEntry& e : entries.entries)
        tx.add_embedding(cid, std::move(e.model), std::move(e.embedding));
    }
    ++staged;
  }
  return staged;
}

}  // namespace vesk
