#include "retrieve/vector_build.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/keys.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "util/trace.h"
#include "vesk/index/buckets.h"

namespace vesk {
namespace {

// Embedding buckets read per read of the store (one snapshot each).
constexpr size_t kBucketsPerRead = 4096;

// A node map entry: the node's key (its id) and its version.
using NodeEntry = std::pair<ProllyKey, Cid>;

// The node map's entries, in key order.
Result<std::vector<NodeEntry>> node_entries(const Blockstore& store, const Cid& nodes) {
  std::vector<NodeEntry> entries;
  VESK_TRY(cursor, prolly::Cursor::open(store, nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    entries.push_back(std::move(*item));
  }
  return entries;
}

// Each entry's key in the embedding sidecar.
std::vector<ProllyKey> sidecar_keys(const std::vector<NodeEntry>& entries) {
  std::vector<ProllyKey> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(embedding_key(entry.second));
  return keys;
}

// The bucket under each sidecar key (nothing: the node has no embedding), found in one
// descent of the sidecar: each of its chunks is loaded once, not once per node.
Result<std::vector<std::optional<Cid>>> find_buckets(const Blockstore& store, const Commit& head,
                                                     const std::vector<ProllyKey>& keys) {
  std::vector<std::optional<Cid>> buckets(keys.size());
  if (head.embeddings) {
    VESK_TRY(found, prolly::lookup_unordered(store, *head.embeddings, keys));
    buckets = std::move(found);
  }
  return buckets;
}

// The buckets to read, in node-map order.
struct BucketPlan {
  std::vector<Cid> wanted;
  std::vector<size_t> owner;  // wanted[j] is the bucket of entries[owner[j]]
  // rows_to_end[j]: the buckets from wanted[j] up to the next one whose node ends a
  // segment; the size a segment opened at wanted[j] will most likely have.
  std::vector<uint32_t> rows_to_end;
};

BucketPlan plan_buckets(const std::vector<NodeEntry>& entries,
                        const std::vector<std::optional<Cid>>& buckets, unsigned segment_bits) {
  BucketPlan plan;
  plan.wanted.reserve(entries.size());
  plan.owner.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!buckets[i]) continue;
    plan.wanted.push_back(*buckets[i]);
    plan.owner.push_back(i);
  }
  const size_t n = plan.wanted.size();
  plan.rows_to_end.resize(n);
  for (size_t j = n; j-- > 0;) {
    const bool ends =
        j + 1 == n || is_segment_end(node_id_of(entries[plan.owner[j]].first), segment_bits);
    plan.rows_to_end[j] = ends ? 1 : plan.rows_to_end[j + 1] + 1;
  }
  return plan;
}

// Reads the planned buckets where they lie (a batch of blocks per read of the store,
// decoded in place) into the index's rows, in node-map order. A row's id is its node-map
// key (a node's key is its id), so node blocks are not read at all.
class RowFiller {
 public:
  RowFiller(const VectorBuildRequest& request, const std::vector<NodeEntry>& entries,
            const BucketPlan& plan, VectorIndex& index)
      : request_(request), entries_(entries), plan_(plan), index_(index) {}

  [[nodiscard]] Status read_all() {
    const std::vector<Cid>& wanted = plan_.wanted;
    for (size_t first = 0; first < wanted.size(); first += kBucketsPerRead) {
      const size_t count = std::min(kBucketsPerRead, wanted.size() - first);
      auto batch = std::span<const Cid>(wanted).subspan(first, count);
      VESK_CHECK(request_.store.read_blocks(
          batch, [&](size_t j, std::optional<ByteView> bytes) -> Status {
            if (!bytes) return fail(Error::not_found(batch[j]));
            return read_bucket(first + j, *bytes);
          }));
    }
    return {};
  }

  // The key of the node whose embedding fixed the dimension; nothing while unfixed.
  const std::optional<ProllyKey>& dim_source() const { return dim_source_; }
  uint64_t embedded() const { return embedded_; }  // buckets holding the model
  uint64_t inserted() const { return inserted_; }  // rows taken
  uint64_t general_buckets() const { return general_buckets_; }  // not read in place
  uint64_t bucket_bytes() const { return bucket_bytes_; }

 private:
  // The planned bucket j's entry for the model, if any.
  Status read_bucket(size_t j, ByteView bytes) {
    bucket_bytes_ += bytes.size();
    const BucketEmbedding found = embedding_view_in_bucket(bytes, request_.model);
    if (found.outcome == BucketEmbedding::Outcome::kFound) return take(found.embedding, j);
    if (found.outcome == BucketEmbedding::Outcome::kAbsent) return {};
    // Not read in place: the general decoder gives the error or the entry.
    ++general_buckets_;
    VESK_TRY(bucket, decode_embedding_bucket(bytes));
    for (const EmbeddingEntry& entry : bucket.entries)
      if (entry.model == request_.model) return take(view_of(entry.embedding), j);
    return {};
  }

  // Makes the row of the planned bucket j's embedding `e`; a stored entry whose size does
  // not match its dimension fails.
  Status take(const EmbeddingView& e, size_t j) {
    const NodeEntry& entry = entries_[plan_.owner[j]];
    ++embedded_;
    if (request_.diagnostics && embedded_ < 4)
      request_.diagnostics->line("[vesk-debug-vec] node embed.model=" + std::string(e.model) +
                                 " want=" + std::string(request_.model) +
                                 " dim=" + std::to_string(e.dim));
    if (e.vector.size() != size_t(e.dim) * dtype_width(e.dtype)) {
      const Embedding copy{std::string(e.model), e.dtype, e.dim, std::string(as_chars(e.vector))};
      VESK_CHECK(check_embedding_size(copy));
    }
    if (!dim_source_ && e.model == index_.model) dim_source_ = entry.first;
    if (index_.insert(node_id_of(entry.first), e, plan_.rows_to_end[j], &entry.second))
      ++inserted_;
    return {};
  }

  const VectorBuildRequest& request_;
  const std::vector<NodeEntry>& entries_;
  const BucketPlan& plan_;
  VectorIndex& index_;
  std::optional<ProllyKey> dim_source_;
  uint64_t embedded_ = 0, inserted_ = 0, general_buckets_ = 0, bucket_bytes_ = 0;
};

// What a derivation needs besides the index: the dimension's source and every node's
// (sidecar key, node key), ascending.
VectorIndexOrigin origin_of(const std::optional<ProllyKey>& dim_source,
                            const std::vector<NodeEntry>& entries,
                            const std::vector<ProllyKey>& bucket_keys) {
  std::vector<NodeEmbeddingKey> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.push_back({bucket_keys[i], entries[i].first});
  std::sort(keys.begin(), keys.end());
  VectorIndexOrigin origin;
  origin.dim_source = dim_source;
  origin.embedding_keys = std::make_shared<const std::vector<NodeEmbeddingKey>>(std::move(keys));
  return origin;
}

}  // namespace

Result<VectorIndex> build_vector_index(const VectorBuildRequest& request) {
  if (!request.head) return fail(Error::repo(RepoCode::kNotInitialized));
  // Where the time goes, for a trace sink: microseconds per phase.
  TraceSpan span("build_vector_index", "vesk::retrieve", TraceLevel::kDebug);
  PhaseTimer phase(span);
  VESK_TRY(entries, node_entries(request.store, request.head->nodes));
  phase("node_map_us");
  const std::vector<ProllyKey> bucket_keys = sidecar_keys(entries);
  phase("sidecar_keys_us");
  VESK_TRY(buckets, find_buckets(request.store, *request.head, bucket_keys));
  phase("sidecar_us");
  const BucketPlan plan = plan_buckets(entries, buckets, request.segment_bits);
  VectorIndex index;
  index.model = std::string(request.model);
  index.segment_bits = request.segment_bits;
  RowFiller rows(request, entries, plan, index);
  VESK_CHECK(rows.read_all());
  phase("rows_us");
  span.record("nodes", uint64_t(entries.size()));
  span.record("rows", rows.inserted());
  span.record("buckets", uint64_t(plan.wanted.size()));
  span.record("bucket_bytes", rows.bucket_bytes());
  span.record("general_buckets", rows.general_buckets());
  if (request.diagnostics)
    request.diagnostics->line("[vesk-debug-vec] total=" + std::to_string(entries.size()) +
                              " has_embed=" + std::to_string(rows.embedded()) +
                              " inserted=" + std::to_string(rows.inserted()) +
                              " idx_dim=" + std::to_string(index.dim));
  if (request.origin) *request.origin = origin_of(rows.dim_source(), entries, bucket_keys);
  return index;
}

Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                       std::string_view model, VectorIndexOrigin* origin,
                                       unsigned segment_bits) {
  return build_vector_index(VectorBuildRequest{.store = store,
                                               .head = head,
                                               .model = model,
                                               .origin = origin,
                                               .segment_bits = segment_bits,
                                               .diagnostics = diagnostics_for(std::nullopt)});
}

}  // namespace vesk
