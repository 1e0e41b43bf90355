/*
 * Keeps an approximate nearest-neighbour graph in step with a changing dense index. sync clears
 * everything for an empty index, builds afresh segment by segment, or walks the new index's ids
 * and the ascending rows_ together to find added, changed and removed rows, skipping segments that
 * known() recognises. key_, ann_ and slot_ids_ change only under the exclusive lock, so a search
 * sees one consistent version or returns nothing. rows_, free_slots_ and the segment maps belong
 * to the syncing thread alone.
 */
#include "retrieve/dense_ann.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "retrieve/vector_persist.h"

namespace vesk {
namespace {

// A 64-bit print of a row's values (their bits), to tell a changed row from the same.
uint64_t print_of(std::span<const float> values) {
  // Mixes each float's raw bits, so 0.0 and -0.0 print differently; seeding with the length
  // separates rows of different sizes.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ values.size();
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    h = (h ^ bits) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

struct DenseAnn::Change {
  uint32_t slot;
  std::vector<float> values;
};

DenseAnn::DenseAnn(AnnParams params, unsigned threads) : params_(params), threads_(threads) {}

bool DenseAnn::synced_to(const VectorCacheKey& key) const {
  std::shared_lock lock(mu_);
  return key_ && *key_ == key && ann_ != nullptr;
}

Status DenseAnn::sync(const VectorCacheKey& key, const VectorIndex& index) {
  {
    std::shared_lock lock(mu_);
    // An equal key names the same index, so a repeated sync returns without touching anything.
    if (key_ && *key_ == key) return {};
  }
  if (index.rows() == 0 || index.dim == 0) {
    std::unique_lock lock(mu_);
    key_.reset();
    ann_.reset();
    slot_ids_.clear();
    rows_.clear();
    free_slots_.clear();
    by_address_.clear();
    by_record_.clear();
    return {};
  }
  // A new dimension or deleted elements past the 0.2 share force a full build; anything else
  // applies only the differences.
  if (!ann_ || ann_->dim() != index.dim || ann_->needs_rebuild(kAnnRebuildShare))
    return build(key, index);
  return update(key, index);
}

Status DenseAnn::build(const VectorCacheKey& key, const VectorIndex& index) {
  const uint32_t dim = index.dim;
  VESK_TRY(made, AnnIndex::build(dim, params_, {}, 1));
  VESK_CHECK(made.reserve(index.rows()));
  std::vector<Row> rows;
  rows.reserve(index.rows());
  std::vector<uint32_t> slots;
  std::vector<float> values;
  size_t first = 0;
  // A segment at a time: the rows in memory at once are one segment's, never the index's.
  for (const auto& stored : index.segments()) {
    if (cancelled_.load()) return fail(Error::io("ann index: cancelled"));
    auto seg = segment_in_memory(index, stored);
    if (!seg) return fail(Error::io("ann index: a dense segment could not be read"));
    slots.resize(seg->rows);
    values.resize(seg->rows * size_t(dim));
    for (size_t r = 0; r < seg->rows; ++r) {
      std::span<float> out(values.data() + r * dim, dim);
      seg->copy_row(r, out);
      // Slots follow index order, so row r of a segment starting at row 100 gets slot 100 + r and
      // the slot table is index.ids itself.
      const auto slot = uint32_t(first + r);
      slots[r] = slot;
      rows.push_back({index.ids[first + r], slot, print_of(out)});
    }
    VESK_CHECK(made.add_batch(slots, values, threads_));
    first += seg->rows;
  }
  std::vector<StableId> slot_ids(index.ids.begin(), index.ids.end());
  auto fresh = std::make_unique<AnnIndex>(std::move(made));
  {
    std::unique_lock lock(mu_);
    // Swapping publishes graph, slot table and key together; the old graph, now held by fresh, is
    // destroyed after the lock is released.
    ann_.swap(fresh);
    slot_ids_.swap(slot_ids);
    key_ = key;
  }
  rows_ = std::move(rows);
  free_slots_.clear();
  // A fresh build leaves every row unwritten until mark_written.
  unwritten_ = rows_.size();
  remember_segments(index);
  builds_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::optional<DenseAnn::Stored> DenseAnn::encode() const {
  std::shared_lock lock(mu_);
  if (!key_ || !ann_) return std::nullopt;
  Bytes graph = ann_->encode();
  DenseAnnState state{.key = *key_, .dim = ann_->dim(), .rows = rows_, .free_slots = free_slots_};
  // The state keeps the graph record's last 32 bytes, which restore compares so the two records
  // cannot be mixed.
  std::memcpy(state.graph_digest.data(), graph.data() + graph.size() - 32, 32);
  return Stored{encode_dense_ann_state(state), std::move(graph)};
}

Status DenseAnn::restore(ByteView state_bytes, ByteView graph_bytes) {
  VESK_TRY(state, decode_dense_ann_state(state_bytes));
  if (graph_bytes.size() < 32 ||
      std::memcmp(state.graph_digest.data(), graph_bytes.data() + graph_bytes.size() - 32, 32) != 0) {
    return fail(Error::decode("dense ann: the graph is not the one the state names"));
  }
  VESK_TRY(graph, AnnIndex::decode(graph_bytes));
  if (graph.dim() != state.dim || graph.size() != state.rows.size())
    return fail(Error::decode("dense ann: the graph does not hold the state's rows"));
  uint32_t slots = 0;
  for (const Row& r : state.rows) {
    if (!graph.contains(r.slot))
      return fail(Error::decode("dense ann: a row's slot is not live in the graph"));
    // The slot table must reach past the largest row or free slot, e.g. live slots {0,3} and free
    // {5} give six entries.
    slots = std::max(slots, r.slot + 1);
  }
  for (uint32_t slot : state.free_slots) {
    if (graph.contains(slot)) return fail(Error::decode("dense ann: a free slot is live"));
    slots = std::max(slots, slot + 1);
  }
  std::vector<StableId> slot_ids(slots);
  for (const Row& r : state.rows) slot_ids[r.slot] = r.id;
  auto fresh = std::make_unique<AnnIndex>(std::move(graph));
  {
    std::unique_lock lock(mu_);
    ann_.swap(fresh);
    slot_ids_.swap(slot_ids);
    key_ = std::move(state.key);
  }
  rows_ = std::move(state.rows);
  free_slots_ = std::move(state.free_slots);
  unwritten_ = 0;
  // With the segment maps empty, the first update after a restore reads every segment.
  by_address_.clear();
  by_record_.clear();
  return {};
}

std::optional<DenseAnn::KnownSegment> DenseAnn::known(
    const std::shared_ptr<const RowSegment>& segment) const {
  if (segment->mapped) {
    auto it = by_record_.find(segment->mapped->key);
    if (it != by_record_.end()) return it->second;
  }
  auto it = by_address_.find(segment.get());
  // A live segment at the address of a known one is that one (two live objects never
  // share an address) unless the known one has gone and the address was reused.
  if (it != by_address_.end() && it->second.segment.lock() == segment) return it->second;
  return std::nullopt;
}

void DenseAnn::remember_segments(const VectorIndex& index) {
  by_address_.clear();
  by_record_.clear();
  size_t first = 0;
  for (const auto& seg : index.segments()) {
    KnownSegment k{seg, first, seg->rows};
    if (seg->mapped) by_record_.emplace(seg->mapped->key, k);
    by_address_.emplace(seg.get(), std::move(k));
    first += seg->rows;
  }
}

void DenseAnn::rebase(const VectorCacheKey& key, const VectorIndex& index) {
  {
    std::shared_lock lock(mu_);
    if (!key_ || *key_ != key) return;
  }
  if (index.rows() != rows_.size()) return;
  size_t first = 0;
  for (const auto& seg : index.segments()) {
    // Each segment must start where a segment of rows_ started, checked by its first id, or the
    // old segment maps stay.
    if (first + seg->rows > rows_.size() || rows_[first].id != index.ids[first]) return;
    first += seg->rows;
  }
  remember_segments(index);
}

Status DenseAnn::update(const VectorCacheKey& key, const VectorIndex& index) {
  const uint32_t dim = index.dim;
  std::vector<Row> rows;
  rows.reserve(index.rows());
  std::vector<Change> changes;
  std::vector<uint32_t> removed;
  size_t old = 0;  // the next row of rows_ not yet matched
  // Old rows whose ids sort below the next new id are gone from the new index, so their slots are
  // queued for removal; this relies on both sides being ascending by id.
  auto drop_before = [&](const StableId& id) {
    for (; old < rows_.size() && rows_[old].id < id; ++old) removed.push_back(rows_[old].slot);
  };
  std::vector<float> values(dim);
  size_t first = 0;
  for (const auto& stored : index.segments()) {
    if (cancelled_.load()) return fail(Error::io("ann index: cancelled"));
    const size_t count = stored->rows;
    const StableId& first_id = index.ids[first];
    drop_before(first_id);
    auto k = known(stored);
    // A recognised segment is reused unread only when it starts at the old cursor with matching
    // first and last ids, so its rows carry over with their slots and prints.
    if (k && k->count == count && k->first + count <= rows_.size() && old == k->first &&
        rows_[k->first].id == first_id && rows_[k->first + count - 1].id == index.ids[first + count - 1]) {
      rows.insert(rows.end(), rows_.begin() + ptrdiff_t(old), rows_.begin() + ptrdiff_t(old + count));
      old += count;
      first += count;
      continue;
    }
    auto seg = segment_in_memory(index, stored);
    if (!seg) return fail(Error::io("ann index: a dense segment could not be read"));
    for (size_t r = 0; r < count; ++r) {
      const StableId& id = index.ids[first + r];
      drop_before(id);
      seg->copy_row(r, values);
      const uint64_t print = print_of(values);
      if (old < rows_.size() && rows_[old].id == id) {
        const Row& was = rows_[old++];
        rows.push_back({id, was.slot, print});
        // An unchanged print needs no graph work; a changed one is re-added in the row's own slot.
        if (was.print != print) changes.push_back({was.slot, values});
        continue;
      }
      // UINT32_MAX marks a new row whose slot is chosen later, under the lock.
      rows.push_back({id, UINT32_MAX, print});
      changes.push_back({UINT32_MAX, values});
    }
    first += count;
  }
  for (; old < rows_.size(); ++old) removed.push_back(rows_[old].slot);

  // Slots for the new rows: those of removed rows first, then fresh ones.
  std::vector<uint32_t> free = free_slots_;
  free.insert(free.end(), removed.begin(), removed.end());
  std::unique_lock lock(mu_);
  // Fresh slots start at the end of the slot table; removed slots are marked deleted before any of
  // them is handed out again.
  uint32_t next_slot = uint32_t(slot_ids_.size());
  for (uint32_t slot : removed) ann_->remove(slot);
  size_t row_at = 0;
  for (auto& change : changes) {
    if (change.slot != UINT32_MAX) continue;
    // Find the row this new change belongs to: the next row without a slot.
    while (rows[row_at].slot != UINT32_MAX) ++row_at;
    uint32_t slot;
    if (!free.empty()) {
      // The back of free is the last removed slot, so recently freed slots are reused first.
      slot = free.back();
      free.pop_back();
    } else {
      slot = next_slot++;
      slot_ids_.emplace_back();
    }
    change.slot = slot;
    rows[row_at].slot = slot;
    slot_ids_[slot] = rows[row_at].id;
  }
  for (const auto& change : changes) {
    Status added = ann_->add(change.slot, change.values);
    if (!added) {
      // The graph is part way through the change: build afresh from the index next time.
      key_.reset();
      ann_.reset();
      slot_ids_.clear();
      lock.unlock();
      rows_.clear();
      free_slots_.clear();
      return added;
    }
  }
  key_ = key;
  lock.unlock();
  // Each added, changed or removed row counts once, e.g. two edits and one delete add 3.
  unwritten_ += changes.size() + removed.size();
  rows_ = std::move(rows);
  free_slots_ = std::move(free);
  remember_segments(index);
  updates_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::optional<std::vector<LaneHit>> DenseAnn::search(const VectorCacheKey& key,
                                                     std::span<const float> query, size_t k,
                                                     const std::vector<StableId>* allowed) const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !key_ || *key_ != key || !ann_) return std::nullopt;
  if (query.size() != ann_->dim()) return std::nullopt;
  const size_t live = ann_->size();
  // With 10,000 live elements, a scope under 200 ids is left to the caller's scan.
  if (allowed && double(allowed->size()) < kAnnScanScopeShare * double(live)) return std::nullopt;
  std::vector<float> q(query.begin(), query.end());
  normalise(q);
  AnnFilter filter;
  if (allowed) {
    filter = [&](uint32_t slot) {
      // Slots map to ids through slot_ids_ and are looked up by binary search, so allowed must be
      // ascending.
      return std::binary_search(allowed->begin(), allowed->end(), slot_ids_[slot]);
    };
  }
  auto found = ann_->search(q, k, filter);
  if (!found) return std::nullopt;
  // Fewer than k: the scope (or the index) may hold rows the graph search missed.
  if (!found->complete) return std::nullopt;
  std::vector<LaneHit> hits;
  hits.reserve(found->hits.size());
  for (const AnnHit& h : found->hits) hits.push_back({slot_ids_[h.row], h.score});
  // Sorting by ranks_before gives score-descending order with ties by id, as the exact scan
  // returns.
  std::sort(hits.begin(), hits.end(), ranks_before);
  return hits;
}

}  // namespace vesk
