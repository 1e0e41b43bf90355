// The dense lane's index: every node's embedding for one model, L2-normalised, searched
// by brute force. Built from a commit by scanning its node map; the first embedding
// inserted fixes the dimension and embeddings of any other dimension are skipped.
//
// Rows are kept in row order as a list of segments. Inside a segment the rows are laid
// out in blocks of kRowBlock rows, column-major inside a block (dot_kernels.h), so a
// search streams every segment once with every SIMD lane summing one row in element
// order: the scores are bit for bit those of the plain in-order loop. A segment ends
// after a row whose id is a segment end (`is_segment_end`, a hash of the id), so the
// segments depend only on the ids and values of the rows: two indexes with equal rows
// have equal segments. That lets an index derived for a later commit share every
// segment the change does not touch (retrieve/vector_derive.h); segments are immutable
// once shared. Each row also keeps the node version (Cid) its embedding was read for, so
// that a retrieval loads its hits' nodes without descending the node map.
//
// A segment is either held in memory (`blocks`) or read in place from a record of the
// store's derived data (`mapped`, retrieve/vector_persist.h): the same layout, scanned
// where it lies inside one read of the store. A record's checksum is verified by the
// first scan that reads it, a block at a time as the scan goes; a damaged record fails
// the scan (the caller then rebuilds from the repository, vector_cache.h).
//
// The layout is kept up to date by every insertion, so an index is always ready to
// search. An index is not thread-safe while it is being filled; once filled it is
// read-only and may be searched from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/index/embedding_bucket_view.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/embedding.h"
#include "vesk/prolly/key.h"
#include "vesk/retrieve/dot_kernels.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/derived_store.h"

namespace vesk {

// Rows per segment are about 2^bits on average (a geometric spread); 0 ends a segment
// after every row. The default keeps a segment near the scoring chunk of a search.
inline constexpr unsigned kSegmentBits = 10;

// Whether the segment holding row `id` ends with it, for segments of about 2^bits rows.
bool is_segment_end(const StableId& id, unsigned bits);

// Where a segment read in place lives: the key of its record in the derived store, and
// the checksum its row blocks must give (vector_records.h).
struct MappedSegment {
  std::string key;
  uint64_t blocks_sum = 0;
  // Whether the record holds the node version of every row (RowSegment::node_cids).
  bool node_cids = false;
  // Set once a scan has read every block and found the checksum right.
  mutable std::atomic<bool> verified{false};
};

// Bytes of a node version's Cid in binary form (RowSegment::node_cids); a row whose Cid
// has another length leaves its segment without node versions.
inline constexpr size_t kNodeCidBytes = 36;

// Consecutive rows in the blocked layout: ceil(rows / kRowBlock) blocks of
// dim * kRowBlock floats, the lanes past the last row zero.
struct RowSegment {
  size_t rows = 0;
  std::vector<float> blocks;  // empty when `mapped`
  // The node version each row was read from: rows x kNodeCidBytes, the Cids' binary
  // forms in row order; empty when not known for every row. A retrieval loads its hits'
  // nodes by these instead of looking them up in the node map (node_versions below).
  std::string node_cids;
  // Set for a segment read in place; then only `rows` and this are meaningful, and the
  // row accessors below must not be used.
  std::shared_ptr<const MappedSegment> mapped;

  // Whether `node_cids` names a version for every row (and there are rows).
  bool has_node_versions() const {
    return rows > 0 && node_cids.size() == rows * kNodeCidBytes;
  }
  // Blocks holding the rows.
  size_t block_count() const { return (rows + kRowBlock - 1) / kRowBlock; }
  // Element 0 of row r; element i is kRowBlock floats after element i - 1.
  // REQUIRES: r < rows (or r == rows once its block exists), dim > 0.
  const float* row_start(size_t r, uint32_t dim) const { return blocks.data() + offset(r, dim); }
  float* row_start(size_t r, uint32_t dim) { return blocks.data() + offset(r, dim); }
  // Copies row r's dim values into `out`.
  void copy_row(size_t r, std::span<float> out) const {
    if (out.empty()) return;
    const float* at = row_start(r, uint32_t(out.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = at[i * kRowBlock];
  }

  friend bool operator==(const RowSegment&, const RowSegment&) = default;

 private:
  static size_t offset(size_t r, uint32_t dim) {
    return (r / kRowBlock) * size_t(dim) * kRowBlock + r % kRowBlock;
  }
};

struct VectorIndex {
  std::string model;
  uint32_t dim = 0;  // 0 while empty; fixed by the first insertion
  unsigned segment_bits = kSegmentBits;  // set before the first row
  std::vector<StableId> ids;  // row r belongs to ids[r]
  // The store the mapped segments are read from; null when every segment is in memory.
  std::shared_ptr<const DerivedStore> source;

  // Takes the embedding when its model is this index's and its dimension matches (the
  // first insertion fixes the dimension). REQUIRES: the embedding's size checked.
  bool insert(const StableId& id, const Embedding& embedding);
  // The same for an embedding read in place: the same row, nothing allocated for 32-bit
  // floats. REQUIRES: the embedding's size checked. `segment_rows`: see append_row.
  // `node`, when given, is the node version the embedding belongs to (kept as the row's
  // node version).
  bool insert(const StableId& id, const EmbeddingView& embedding, size_t segment_rows = 0,
              const Cid* node = nullptr);
  // Appends a row as given (no normalisation). Fixes `dim` on the first row. When the row
  // opens a new segment and `segment_rows` is not 0, the segment's memory is reserved
  // for that many rows at once (a build knows the rows to come); a wrong guess only
  // costs a regrowth or unused capacity. `node_cid`: the row's node version in binary
  // form; empty (or of another length) leaves the row's segment without node versions.
  // REQUIRES: values.size() == dim once a row exists.
  void append_row(const StableId& id, std::span<const float> values, size_t segment_rows = 0,
                  ByteView node_cid = {});
  // Appends `segment`, shared, with its rows' ids. REQUIRES: the index ends with a
  // finished segment (no rows, or the last id a segment end); ids.size() ==
  // segment->rows; the segment was laid out for `dim` and this index's segment_bits.
  void append_segment(std::shared_ptr<const RowSegment> segment, std::span<const StableId> ids);
  // Appends the first `count` rows of `segment` with their ids, copied a block at a
  // time, as rows of a new segment. REQUIRES: the index ends with a finished segment;
  // count <= segment.rows == ids.size(); no id before ids[count - 1] is a segment end
  // (true of the rows of one segment); the segment was laid out for `dim`.
  void append_rows_of(const RowSegment& segment, size_t count, std::span<const StableId> ids);
  size_t rows() const { return ids.size(); }
  // Row r's stored values. REQUIRES: r < rows(); no mapped segment.
  std::vector<float> row(size_t r) const;
  // The segments in row order.
  const std::vector<std::shared_ptr<const RowSegment>>& segments() const { return segments_; }
  // The dot products of `query` with the rows by `kernel`, handed to `f` a chunk at a
  // time in row order: f(first row, its score and those of the rows after it). Mapped
  // segments are read in one read of `source`; a missing or damaged record fails with
  // a store error (after some chunks may have been handed out).
  // REQUIRES: query.size() == dim; `kernel` supported.
  [[nodiscard]] Status score_chunks(
      std::span<const float> query, DotKernel kernel,
      const std::function<void(size_t, std::span<const float>)>& f) const;
  // All of them, in row order. REQUIRES: as score_chunks, and no mapped segment.
  std::vector<float> scores(std::span<const float> query, DotKernel kernel) const;
  // Whether some segment is read in place.
  bool reads_in_place() const { return source != nullptr; }

 private:
  std::vector<std::shared_ptr<const RowSegment>> segments_;
};

// Rows, dimension, model and layout (segments compared by content) all equal.
// REQUIRES: no mapped segment in either.
bool same_index(const VectorIndex& a, const VectorIndex& b);

// The (embedding key, node key) pair of one node of a commit: under which key the
// commit's embedding sidecar holds the node's embeddings.
struct NodeEmbeddingKey {
  prolly::ProllyKey embedding;
  prolly::ProllyKey node;
  friend auto operator<=>(const NodeEmbeddingKey&, const NodeEmbeddingKey&) = default;
  friend bool operator==(const NodeEmbeddingKey&, const NodeEmbeddingKey&) = default;
};

// What a build learns besides the index that a later commit's index can be derived
// from (retrieve/vector_derive.h). Immutable once made.
struct VectorIndexOrigin {
  // The key of the node whose embedding fixed the dimension; nothing while unfixed.
  std::optional<prolly::ProllyKey> dim_source;
  // Every node of the commit, ascending. Null when the commit cannot seed a
  // derivation.
  std::shared_ptr<const std::vector<NodeEmbeddingKey>> embedding_keys;
};

// Divides by the L2 norm (sum of squares in order) when it is positive and finite.
void normalise(std::span<float> v);
// The row an embedding gives: its vector read as 32-bit floats, normalised; nothing
// when the vector does not decode.
std::optional<std::vector<float>> unit_row(const Embedding& e);

// Whether VESK_DEBUG_VEC is set to valid UTF-8 text (the empty text included); read on
// every call (vesk/util/env.h).
bool vector_debug_enabled();

// Scans the head commit's nodes (null head: the not-initialised error). A stored entry
// whose size does not match its dimension fails with the embedding size mismatch; load
// and decode failures abort. One pass: the node map's entries, their buckets found in one
// descent of the embedding sidecar, then every bucket read where it lies (batches of
// blocks per read of the store, decoded in place) and its vector copied into the row
// layout. A row's id is its node-map key (the node's id): node blocks are not read. The
// trace span "build_vector_index" records where the time goes. With VESK_DEBUG_VEC set to
// any valid UTF-8 text (the empty text included; read on every call), writes up to three
// "[vesk-debug-vec] node ..." lines and one summary line to standard error.
// When `origin` is given it is filled on success. `segment_bits` sets the layout.
[[nodiscard]] Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                                     std::string_view model,
                                                     VectorIndexOrigin* origin = nullptr,
                                                     unsigned segment_bits = kSegmentBits);

// The node version each hit's row was read from (the Cid its node-map entry held when
// the index was made for its commit), nothing where it is not known: an id that is not a
// row (or an index whose ids are not ascending, as every index made for a commit has
// them), a segment without node versions, a record that cannot be read. Never fails: the
// versions only save the caller a node-map lookup.
std::vector<std::optional<Cid>> node_versions(const VectorIndex& index,
                                              std::span<const LaneHit> hits);

// Cosine similarity against every row, best first (ties by node id, NaN last), at most
// k hits. An empty index gives no hits whatever the query; otherwise a query of another
// length fails with the vector dimension mismatch. Uses best_kernel(); the top k are
// kept in a bounded heap, so the cost beyond the scan is O(rows log k).
[[nodiscard]] Result<std::vector<LaneHit>> vector_search(const VectorIndex& index,
                                                         std::span<const float> query, size_t k);
// The same with a chosen kernel (for tests and benchmarks); identical results for every
// supported kernel. REQUIRES: `kernel` supported.
[[nodiscard]] Result<std::vector<LaneHit>> vector_search_with(const VectorIndex& index,
                                                              std::span<const float> query,
                                                              size_t k, DotKernel kernel);

}  // namespace vesk
