// DenseAnn: the approximate index (vesk/retrieve/ann_index.h) that follows the dense
// index of one model as a repository's heads move. Built once from a dense index, then
// brought to each later one by the rows that differ: added rows inserted (into the slots
// of removed rows first), changed rows replaced, removed rows marked deleted; built
// afresh when deleted rows pile up past a fifth of the graph. It answers searches for
// exactly the dense index it was last brought to (its key) and nothing else: any other
// search is the caller's to scan exactly, so it is never needed for correctness.
//
// Finding what differs reads only the segments of the new index that the last one did
// not hold (vector_index.h: a derived index shares the untouched segments of its base,
// and a stored copy that takes an index's place in the cache is announced by `rebase`),
// so a commit of a few memories costs a few segments, not a scan. Each row keeps a
// 64-bit print of its values to tell a changed row from an unchanged one.
//
// Thread rules: `sync` and `rebase` from one thread at a time (the approximate worker of
// the cache, dense_ann_set.h); `search`, `synced_to` and the counters from any thread,
// at once with them. A search that meets a sync applying its changes does not wait: it
// gives nothing (the caller scans).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "retrieve/dense_ann_codec.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/retrieve/ann_index.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_index.h"

namespace vesk {

// Deleted rows beyond this share of the graph's elements make a sync build afresh.
inline constexpr double kAnnRebuildShare = 0.2;

// A scoped search whose scope holds fewer rows than this share of the index is left to
// the exact scan of the scope (cheaper than widening the graph search that far).
inline constexpr double kAnnScanScopeShare = 0.02;

class DenseAnn {
 public:
  // `threads`: insertion threads of a build (ann_index.h `add_batch`).
  explicit DenseAnn(AnnParams params = {}, unsigned threads = 1);

  // Brings the approximate index to `index`, the dense index of `key`. An empty index
  // leaves nothing to search. Fails (and keeps the state it had) when a segment read in
  // place cannot be read whole.
  [[nodiscard]] Status sync(const VectorCacheKey& key, const VectorIndex& index);
  // `index`, of `key`, holds in each segment the rows the index of the last sync held in
  // the segment at the same place (a stored copy that replaced it): its segments are
  // known from now on. Does nothing unless the last sync was of `key` with a layout of
  // the same segment sizes.
  void rebase(const VectorCacheKey& key, const VectorIndex& index);

  // The k nearest rows to `query` (normalised here, as the exact scan does), best first
  // with ties by id, scored as the exact scan scores; only ids in `allowed` (ascending)
  // when given. Nothing when the index was not brought to `key`, a sync is applying
  // changes, the scope is small enough to scan (kAnnScanScopeShare), or fewer than k
  // rows of the scope were found (the scope may hold better ones).
  // REQUIRES: query.size() is the index's dimension when it was brought to `key`.
  std::optional<std::vector<LaneHit>> search(const VectorCacheKey& key,
                                             std::span<const float> query, size_t k,
                                             const std::vector<StableId>* allowed) const;
  bool synced_to(const VectorCacheKey& key) const;

  // The stored form (dense_ann_codec.h): the state record and the graph record; nothing
  // before the first sync. REQUIRES: the syncing thread.
  struct Stored {
    Bytes state;
    Bytes graph;
  };
  std::optional<Stored> encode() const;
  // Takes the stored form as its state, as if synced to the key it names. Fails (and
  // keeps the state it had) when either record does not decode, the graph is not the
  // one the state names, or the state's rows are not the graph's live rows.
  // REQUIRES: the syncing thread.
  [[nodiscard]] Status restore(ByteView state, ByteView graph);
  // Rows changed since the last encode that was marked written (all of them after a
  // build or before any write). REQUIRES: the syncing thread.
  size_t unwritten() const { return unwritten_; }
  void mark_written() { unwritten_ = 0; }

  // Makes a running sync (and every later one) stop at its next segment with an error,
  // leaving the state it had. Any thread.
  void cancel() { cancelled_.store(true); }

  // Syncs that built afresh, and that applied a difference.
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }
  uint64_t updates() const { return updates_.load(std::memory_order_relaxed); }

 private:
  using Row = DenseAnnRow;
  // A segment of the last synced index: which rows (of `rows_`) it held.
  struct KnownSegment {
    std::weak_ptr<const RowSegment> segment;
    size_t first = 0;
    size_t count = 0;
  };
  struct Change;

  Status build(const VectorCacheKey& key, const VectorIndex& index);
  Status update(const VectorCacheKey& key, const VectorIndex& index);
  // The known segment that `segment` is, or nothing.
  std::optional<KnownSegment> known(const std::shared_ptr<const RowSegment>& segment) const;
  void remember_segments(const VectorIndex& index);

  const AnnParams params_;
  const unsigned threads_;

  // Read by searches under the lock; written by the syncing thread under it exclusively.
  mutable std::shared_mutex mu_;
  std::optional<VectorCacheKey> key_;
  std::unique_ptr<AnnIndex> ann_;
  std::vector<StableId> slot_ids_;  // slot -> the id it holds (stale for a free slot)

  // The syncing thread's own.
  std::vector<Row> rows_;  // ascending by id: the rows of the last synced index
  std::vector<uint32_t> free_slots_;
  size_t unwritten_ = 0;
  std::unordered_map<const RowSegment*, KnownSegment> by_address_;
  std::unordered_map<std::string, KnownSegment> by_record_;  // segments read in place

  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> builds_{0};
  std::atomic<uint64_t> updates_{0};
};

}  // namespace vesk
