#include "vesk/retrieve/model_length.h"

#include <utility>
#include <vector>

#include "index/keys.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "retrieve/vector_index_for.h"
#include "vesk/index/buckets.h"
#include "vesk/index/embedding_bucket_view.h"

namespace vesk {
namespace {

// The nodes read directly before the dense index is asked: a model carried by nearly
// every node is found among them after a few reads.
constexpr size_t kNodesPerLookup = 64;

// The dimension of `model` in the embedding bucket `bytes` when its entry has the size
// its dimension says; nothing otherwise.
Result<std::optional<uint32_t>> length_in_bucket(ByteView bytes, std::string_view model) {
  Embedding found;
  const BucketEmbedding view = embedding_view_in_bucket(bytes, model);
  if (view.outcome == BucketEmbedding::Outcome::kAbsent) return std::optional<uint32_t>();
  if (view.outcome == BucketEmbedding::Outcome::kFound) {
    const EmbeddingView& e = view.embedding;
    if (e.vector.size() != size_t(e.dim) * dtype_width(e.dtype)) return std::optional<uint32_t>();
    return std::optional<uint32_t>(e.dim);
  }
  VESK_TRY(bucket, decode_embedding_bucket(bytes));
  for (const EmbeddingEntry& entry : bucket.entries) {
    if (entry.model != model) continue;
    if (!check_embedding_size(entry.embedding)) return std::optional<uint32_t>();
    return std::optional<uint32_t>(entry.embedding.dim);
  }
  return std::optional<uint32_t>();
}

}  // namespace

Result<std::optional<uint32_t>> model_length(const Blockstore& store, const Commit* head,
                                             std::string_view model, VectorIndexCache* cache) {
  if (head == nullptr || !head->embeddings) return std::optional<uint32_t>();
  if (cache != nullptr) {
    if (auto index = cache->find(vector_cache_key(*head, model))) {
      if (index->rows() == 0) return std::optional<uint32_t>();
      return std::optional<uint32_t>(index->dim);
    }
  }
  // The first nodes: a model most nodes carry is found here.
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  std::vector<prolly::ProllyKey> keys;
  bool more = true;
  while (keys.size() < kNodesPerLookup) {
    VESK_TRY(item, cursor.next());
    if (!item) {
      more = false;
      break;
    }
    keys.push_back(embedding_key(item->second));
  }
  VESK_TRY(buckets, prolly::lookup_unordered(store, *head->embeddings, keys));
  for (const std::optional<Cid>& bucket : buckets) {
    if (!bucket) continue;
    VESK_TRY(bytes, store.get_required(*bucket));
    VESK_TRY(length, length_in_bucket(bytes.view(), model));
    if (length) return length;
  }
  if (!more) return std::optional<uint32_t>();
  // Otherwise the dense index answers: loaded, derived or built as a retrieval would
  // (and kept in the cache for the next write or retrieval).
  VESK_TRY(index, index_for(DenseLookup{
                      .store = store, .head = head, .model = model, .cache = cache}));
  if (index->rows() == 0) return std::optional<uint32_t>();
  return std::optional<uint32_t>(index->dim);
}

}  // namespace vesk
