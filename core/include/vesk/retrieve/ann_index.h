// An approximate nearest-neighbour index over unit vectors of one dimension, scored by
// inner product (which is the cosine for unit vectors): a hierarchical navigable
// small-world graph held by hnswlib. It is derived data beside the exact dense index
// (vector_index.h), never needed for correctness: its answers are approximate, and a
// search that finds fewer than k rows says so, so that the caller can scan exactly.
//
// Rows are numbered by the caller (uint32_t), who maps them to node ids. A row is live
// (searchable) or deleted: removing marks the row deleted and leaves it in the graph as
// a waypoint, so deletions cost nothing at once but cost recall and memory as they pile
// up; `needs_rebuild` says when to build afresh.
//
// Memory: hnswlib keeps its own copy of every vector next to its links. Per element
// slot (live or deleted) that is dim * 4 (vector) + m * 2 * 4 + 4 (level-0 links) + 8
// (row), plus (m * 4 + 4) for each upper level (1 / (m - 1) levels on average, about 4
// bytes for m = 16), plus about 110 bytes of bookkeeping (a lock, a level, a pointer, a
// visit mark, the row's hash map entry); and a fixed 2.6 MB of hnswlib's update locks
// per index. A build reserves exactly its rows; `add` doubles the slots when full, so up
// to half of them may be reserved but unused. For m = 16 that is about dim * 4 + 250
// bytes per element: within 1.5x of the raw vectors from about dim = 128 up (1.08x at
// dim 768), but about 2x at dim 64. `memory_bytes` gives the figure for an actual index.
//
// Thread rules: `search`, `encode` and the other const members may run concurrently on
// one index (hnswlib's search reads the graph only; its visit marks come from a
// mutex-guarded pool and its search counters are atomics). `add` and `remove` need
// exclusive access: no other call on the same index may run meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"

namespace vesk {

// How the graph is built and searched. `m`: links per element on the upper levels (2m
// on level 0); `ef_construction`: candidates kept while linking a new element;
// `ef_search`: candidates kept by a search (at least k); `seed`: the level generator's.
struct AnnParams {
  uint32_t m = 16;
  uint32_t ef_construction = 100;
  uint32_t ef_search = 64;
  uint64_t seed = 1;
  friend bool operator==(const AnnParams&, const AnnParams&) = default;
};

// The accepted ranges, for building and for decoding alike.
inline constexpr uint32_t kAnnMinM = 2;
inline constexpr uint32_t kAnnMaxM = 512;
inline constexpr uint32_t kAnnMaxEf = 1u << 16;
inline constexpr uint32_t kAnnMaxDim = 1u << 16;

// Candidates a filtered search asks the graph for, at most (see `search`).
inline constexpr size_t kAnnMaxCandidates = 8192;

struct AnnHit {
  uint32_t row;
  float score;
  friend bool operator==(const AnnHit&, const AnnHit&) = default;
};

struct AnnResult {
  // Best first (score descending, ties by row ascending, NaN last); at most k.
  std::vector<AnnHit> hits;
  // Whether k hits were found. When false the hits are still the best the graph gave,
  // but the scope may hold better passing rows: scan it exactly to be sure.
  bool complete = false;
};

// Which rows a search may return. Called from the searching thread only, possibly
// several times for one row.
using AnnFilter = std::function<bool(uint32_t row)>;

class AnnIndex {
 public:
  // Builds over n = rows.size() / dim vectors; vector i (rows[i * dim, (i + 1) * dim))
  // becomes row i. REQUIRES: the vectors are finite and unit-normalised (not checked:
  // others give meaningless scores, nothing worse).
  // Fails with the vector dimension mismatch when dim is 0 or above kAnnMaxDim or
  // rows.size() is not a multiple of dim, with a codec encode error when `params` is
  // out of range. `threads` >= 2 inserts from that many std::threads through hnswlib's
  // concurrent insertion: the graph (and so the results) then depends on the
  // scheduling, and hnswlib 0.6.2 draws every level from one shared generator without
  // a lock (a race on the generator's state only, which can repeat or skip a draw).
  // `threads` <= 1 inserts in row order: the same input and seed give the same graph.
  [[nodiscard]] static Result<AnnIndex> build(uint32_t dim, const AnnParams& params,
                                              std::span<const float> rows,
                                              unsigned threads = 1);

  // Reads an encoding made by `encode`. Total: any byte string gives an index or a codec
  // decode error ("ann index: ..."); the digest is checked first, then every count
  // against the bytes left, every link against the element count and the level it is
  // on, every level against the maximum, the entry point and the rows' uniqueness.
  // Allocates at most about 64 bytes per input byte (plus a fixed 64 MiB allowance);
  // larger plans are refused. The decoded index searches exactly as the encoded one.
  // New rows added afterwards draw their levels from a generator seeded by the seed
  // and the element count, so equal bytes grow alike.
  [[nodiscard]] static Result<AnnIndex> decode(ByteView bytes);

  AnnIndex(AnnIndex&&) noexcept;
  AnnIndex& operator=(AnnIndex&&) noexcept;
  ~AnnIndex();

  // Inserts `row`, or replaces its vector when the row is present (deleted or not; it
  // is live afterwards), relinking it in place. Capacity doubles when full.
  // REQUIRES: as `build` for the vector; exclusive access. Fails with the vector
  // dimension mismatch when vector.size() != dim().
  [[nodiscard]] Status add(uint32_t row, std::span<const float> vector);
  // Inserts or replaces every rows[i] with vector i (vectors[i * dim, (i + 1) * dim)),
  // as `add` does, from `threads` std::threads at once (as `build`: the graph then
  // depends on the scheduling). REQUIRES: as `add`; the rows are distinct. Fails as
  // `add`, and with the dimension mismatch when vectors.size() != rows.size() * dim();
  // after a failure some of the rows may be in.
  [[nodiscard]] Status add_batch(std::span<const uint32_t> rows, std::span<const float> vectors,
                                 unsigned threads = 1);
  // Makes room for `n` element slots (live or deleted) at once, so that adding up to
  // that many grows nothing. REQUIRES: exclusive access.
  [[nodiscard]] Status reserve(size_t n);
  // Marks `row` deleted; an absent or already deleted row is left as it is.
  // REQUIRES: exclusive access.
  void remove(uint32_t row);

  // Whether `row` is live.
  bool contains(uint32_t row) const;
  // Live rows.
  size_t size() const;
  // Rows marked deleted and still in the graph.
  size_t deleted_count() const;
  uint32_t dim() const;
  const AnnParams& params() const;
  // Whether deleted rows make up more than `share` of the graph's elements.
  bool needs_rebuild(double share = 0.2) const;
  // The bytes the index holds, by the accounting in the header comment.
  size_t memory_bytes() const;

  // The k live rows nearest to `query` that pass `filter` (every row when empty).
  // Without a filter the graph is asked for k candidates (searched with
  // max(ef_search, k)). With one, hnswlib cannot filter during the traversal, so the
  // graph is asked for k' = max(4k, ef_search) candidates and the passing ones kept;
  // the search is repeated with k' doubled (or raised to 4 times the rank of the k-th
  // passing candidate, if larger) until the k-th passing candidate ranks within the
  // first quarter of the k' (the margin an unfiltered search of 4k has), or k' reaches
  // max(k, min(max_candidates, elements)). Scores are the plain in-order dot product
  // of the query and the stored vector (the exact dense lane's scores, bit for bit).
  // Fails with the vector dimension mismatch when query.size() != dim().
  [[nodiscard]] Result<AnnResult> search(std::span<const float> query, size_t k,
                                         const AnnFilter& filter = {},
                                         size_t max_candidates = kAnnMaxCandidates) const;

  // The versioned byte form ("vesk-ann-1"): the parameters, the graph's elements with
  // their rows, levels, deletion marks, vectors and links, and a BLAKE3 digest.
  // Deterministic: equal graphs give equal bytes.
  Bytes encode() const;

 private:
  struct Impl;
  explicit AnnIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
