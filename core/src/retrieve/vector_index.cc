#include "vesk/retrieve/vector_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "retrieve/vector_records.h"

namespace vesk {

void normalise(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  float n = std::sqrt(s);
  if (s > 0.0f && std::isfinite(n))
    for (float& x : v) x /= n;
}

std::optional<std::vector<float>> unit_row(const Embedding& e) {
  auto values = decode_vector_f32(e);
  if (!values) return std::nullopt;
  normalise(*values);
  return std::move(*values);
}

bool is_segment_end(const StableId& id, unsigned bits) {
  if (bits == 0) return true;
  uint64_t lo, hi;
  std::memcpy(&lo, id.bytes.data(), 8);
  std::memcpy(&hi, id.bytes.data() + 8, 8);
  // splitmix64's finaliser over both halves: ids made of counters spread as well.
  uint64_t h = lo ^ (hi * 0x9e3779b97f4a7c15ULL);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return bits >= 64 ? h == 0 : (h >> (64 - bits)) == 0;
}

bool VectorIndex::insert(const StableId& id, const Embedding& e) {
  return insert(id, view_of(e));
}

bool VectorIndex::insert(const StableId& id, const EmbeddingView& e, size_t segment_rows,
                         const Cid* node) {
  if (e.model != model) return false;
  if (ids.empty() && dim == 0) dim = e.dim;
  if (e.dim != dim) return false;
  // One row buffer per thread, reused by every insertion: a build allocates nothing per
  // row. Stored 32-bit floats are copied as they are; other types go through the
  // general decoder. Either way the values are those of unit_row.
  thread_local std::vector<float> row;
  if (e.dtype == Dtype::kF32 && std::endian::native == std::endian::little) {
    if (e.vector.size() != size_t(e.dim) * sizeof(float)) return false;
    row.resize(e.dim);
    if (e.dim > 0) std::memcpy(row.data(), e.vector.data(), e.vector.size());
  } else {
    const Embedding copy{std::string(e.model), e.dtype, e.dim, std::string(as_chars(e.vector))};
    auto values = decode_vector_f32(copy);
    if (!values) return false;
    row.assign(values->begin(), values->end());
  }
  normalise(row);
  thread_local std::string node_cid;  // reused: nothing allocated per row
  node_cid.clear();
  if (node) node->append_binary(node_cid);
  append_row(id, row, segment_rows, as_bytes(node_cid));
  return true;
}

void VectorIndex::append_row(const StableId& id, std::span<const float> values,
                             size_t segment_rows, ByteView node_cid) {
  if (ids.empty() && dim == 0) dim = uint32_t(values.size());
  RowSegment* seg = nullptr;
  if (segments_.empty() || is_segment_end(ids.back(), segment_bits)) {
    auto fresh = std::make_shared<RowSegment>();
    // Reserved once: growing would copy the rows and fault in fresh pages again.
    if (segment_rows > 0 && dim > 0)
      fresh->blocks.reserve((segment_rows + kRowBlock - 1) / kRowBlock * size_t(dim) * kRowBlock);
    if (segment_rows > 0 && node_cid.size() == kNodeCidBytes)
      fresh->node_cids.reserve(segment_rows * kNodeCidBytes);
    seg = fresh.get();
    segments_.push_back(std::move(fresh));
  } else if (segments_.back().use_count() == 1) {
    // Only this index holds the open segment, and it was made mutable here.
    seg = const_cast<RowSegment*>(segments_.back().get());
  } else {  // shared with another index: copy before writing
    auto copy = std::make_shared<RowSegment>(*segments_.back());
    seg = copy.get();
    segments_.back() = std::move(copy);
  }
  const size_t r = seg->rows;
  if (dim > 0) {
    if (r % kRowBlock == 0) seg->blocks.resize((seg->block_count() + 1) * dim * kRowBlock, 0.0f);
    float* base = seg->row_start(r, dim);
    for (size_t i = 0; i < dim; ++i) base[i * kRowBlock] = values[i];
  }
  // Node versions are kept only while every row of the segment has one.
  if (node_cid.size() == kNodeCidBytes && seg->node_cids.size() == r * kNodeCidBytes)
    seg->node_cids.append(as_chars(node_cid));
  else
    seg->node_cids.clear();
  ++seg->rows;
  ids.push_back(id);
}

void VectorIndex::append_segment(std::shared_ptr<const RowSegment> segment,
                                 std::span<const StableId> segment_ids) {
  ids.insert(ids.end(), segment_ids.begin(), segment_ids.end());
  segments_.push_back(std::move(segment));
}

void VectorIndex::append_rows_of(const RowSegment& segment, size_t count,
                                 std::span<const StableId> segment_ids) {
  if (count == 0) return;
  auto fresh = std::make_shared<RowSegment>();
  fresh->rows = count;
  if (dim > 0) {
    const size_t floats = fresh->block_count() * size_t(dim) * kRowBlock;
    fresh->blocks.assign(segment.blocks.begin(), segment.blocks.begin() + ptrdiff_t(floats));
    // The lanes past the last row are zero, as append_row leaves them.
    for (size_t r = count; r % kRowBlock != 0; ++r) {
      float* at = fresh->row_start(r, dim);
      for (size_t i = 0; i < dim; ++i) at[i * kRowBlock] = 0.0f;
    }
  }
  if (segment.has_node_versions())
    fresh->node_cids.assign(segment.node_cids, 0, count * kNodeCidBytes);
  ids.insert(ids.end(), segment_ids.begin(), segment_ids.begin() + ptrdiff_t(count));
  segments_.push_back(std::move(fresh));
}

std::vector<float> VectorIndex::row(size_t r) const {
  std::vector<float> out(dim);
  for (const auto& seg : segments_) {
    if (r >= seg->rows) {
      r -= seg->rows;
      continue;
    }
    seg->copy_row(r, out);
    break;
  }
  return out;
}

// Blocks scored per kernel call: the scores stay in the first-level cache.
constexpr size_t kChunkBlocks = 64;
// Bytes a scan checksums before scoring them while verifying a record: they are still in
// the second-level cache when the kernel reads them.
constexpr size_t kVerifyBytes = size_t(1) << 18;

Status VectorIndex::score_chunks(
    std::span<const float> query, DotKernel kernel,
    const std::function<void(size_t, std::span<const float>)>& f) const {
  std::vector<float> buf(kChunkBlocks * kRowBlock, 0.0f);
  const size_t block_floats = size_t(dim) * kRowBlock;
  // Scores the blocks at `base` (the segment's rows from `first`), checking their sum on
  // the way when `verify` is given.
  auto scan = [&](const RowSegment& seg, const float* base, size_t seg_first,
                  const MappedSegment* verify) -> Status {
    const size_t blocks = seg.block_count();
    size_t step = kChunkBlocks;
    if (verify && block_floats > 0) step = std::clamp<size_t>(kVerifyBytes / (block_floats * 4), 1, kChunkBlocks);
    RecordSum sum;
    for (size_t b = 0; b < blocks; b += step) {
      const size_t n = std::min(step, blocks - b);
      const float* at = base + b * block_floats;
      if (verify) sum.add(reinterpret_cast<const uint8_t*>(at), n * block_floats * 4);
      if (dim > 0) score_blocks(kernel, query.data(), at, dim, n, buf.data());
      const size_t first = seg_first + b * kRowBlock;
      const size_t last = std::min(seg_first + seg.rows, first + n * kRowBlock);
      f(first, std::span<const float>(buf.data(), last - first));
    }
    if (verify) {
      if (sum.value() != verify->blocks_sum) return fail(Error::io("derived record: segment rows"));
      verify->verified.store(true, std::memory_order_release);
    }
    return {};
  };
  auto scan_all = [&](const DerivedReader* reader) -> Status {
    size_t seg_first = 0;  // the segment's first row
    for (const auto& seg : segments_) {
      if (!seg->mapped) {
        VESK_CHECK(scan(*seg, seg->blocks.data(), seg_first, nullptr));
      } else {
        if (!reader) return fail(Error::io("derived record: no source"));
        VESK_TRY(value, reader->find(as_bytes(seg->mapped->key)));
        if (!value) return fail(Error::io("derived record: segment missing"));
        VESK_TRY(record, read_segment_record(*value, dim, seg->rows));
        if (record.blocks_sum != seg->mapped->blocks_sum)
          return fail(Error::io("derived record: segment sum"));
        const bool verified = seg->mapped->verified.load(std::memory_order_acquire);
        VESK_CHECK(scan(*seg, record.blocks, seg_first, verified ? nullptr : seg->mapped.get()));
      }
      seg_first += seg->rows;
    }
    return {};
  };
  if (!source) return scan_all(nullptr);
  return source->read([&](const DerivedReader& reader) { return scan_all(&reader); });
}

std::vector<float> VectorIndex::scores(std::span<const float> query, DotKernel kernel) const {
  std::vector<float> out;
  out.reserve(rows());
  // Cannot fail: every segment is in memory.
  (void)score_chunks(query, kernel, [&out](size_t, std::span<const float> chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  });
  return out;
}

bool same_index(const VectorIndex& a, const VectorIndex& b) {
  if (a.model != b.model || a.dim != b.dim || a.segment_bits != b.segment_bits || a.ids != b.ids)
    return false;
  const auto& sa = a.segments();
  const auto& sb = b.segments();
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->rows != sb[i]->rows || sa[i]->blocks.size() != sb[i]->blocks.size()) return false;
    // Bit for bit: NaN rows compare equal to themselves.
    const size_t bytes = sa[i]->blocks.size() * sizeof(float);
    if (bytes > 0 && std::memcmp(sa[i]->blocks.data(), sb[i]->blocks.data(), bytes) != 0)
      return false;
  }
  return true;
}

std::vector<std::optional<Cid>> node_versions(const VectorIndex& index,
                                              std::span<const LaneHit> hits) {
  std::vector<std::optional<Cid>> out(hits.size());
  const auto& segments = index.segments();
  std::vector<size_t> starts;  // first row of each segment
  starts.reserve(segments.size());
  size_t rows = 0;
  for (const auto& seg : segments) {
    starts.push_back(rows);
    rows += seg->rows;
  }
  // (segment, row inside it, hit) of every hit that is a row, by segment: rows are in
  // ascending id order, so a binary search finds them (and finds nothing in an index
  // whose ids are not in order: no versions then).
  struct At {
    size_t segment, row, hit;
  };
  std::vector<At> found;
  for (size_t i = 0; i < hits.size(); ++i) {
    size_t lo = 0, hi = index.ids.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (index.ids[mid] < hits[i].id) lo = mid + 1; else hi = mid;
    }
    if (lo == index.ids.size() || index.ids[lo] != hits[i].id) continue;
    const size_t s =
        size_t(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
    found.push_back({s, lo - starts[s], i});
  }
  std::sort(found.begin(), found.end(),
            [](const At& a, const At& b) { return a.segment < b.segment; });
  auto take = [&](ByteView cids, const At& at) {
    if (cids.size() < (at.row + 1) * kNodeCidBytes) return;
    auto cid = Cid::from_binary(cids.subspan(at.row * kNodeCidBytes, kNodeCidBytes));
    if (cid) out[at.hit] = *cid;
  };
  bool any_mapped = false;
  for (const At& at : found) {
    const RowSegment& seg = *segments[at.segment];
    if (seg.mapped)
      any_mapped = any_mapped || seg.mapped->node_cids;
    else if (seg.has_node_versions())
      take(as_bytes(seg.node_cids), at);
  }
  if (!any_mapped || !index.source) return out;
  // Mapped segments: each record read once, all in one read of the store.
  (void)index.source->read([&](const DerivedReader& reader) -> Status {
    for (size_t j = 0; j < found.size();) {
      const RowSegment& seg = *segments[found[j].segment];
      size_t end = j;
      while (end < found.size() && found[end].segment == found[j].segment) ++end;
      if (seg.mapped && seg.mapped->node_cids) {
        auto value = reader.find(as_bytes(seg.mapped->key));
        if (value && *value) {
          // Checked whole when the copy was loaded or written: the header suffices here.
          const auto cids = segment_node_cids(**value, index.dim, seg.rows);
          for (size_t k = j; k < end; ++k) take(cids, found[k]);
        }
      }
      j = end;
    }
    return {};
  });
  return out;
}

namespace {

// Keeps the k best hits seen so far; the worst of them sits at the heap's front.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }
  void offer(const StableId& id, float score) {
    if (heap_.size() < k_) {
      heap_.push_back({id, score});
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
      return;
    }
    // Cheap rejection by score alone; ties and NaN go to the full order.
    const float worst = heap_.front().score;
    if (!std::isnan(worst) && (std::isnan(score) || score < worst)) return;
    LaneHit hit{id, score};
    if (!ranks_before(hit, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }
  std::vector<LaneHit> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<LaneHit> heap_;
};

}  // namespace

Result<std::vector<LaneHit>> vector_search(const VectorIndex& index, std::span<const float> query,
                                           size_t k) {
  return vector_search_with(index, query, k, best_kernel());
}

Result<std::vector<LaneHit>> vector_search_with(const VectorIndex& index,
                                                std::span<const float> query, size_t k,
                                                DotKernel kernel) {
  std::vector<LaneHit> hits;
  if (index.dim == 0 && index.rows() == 0) return hits;
  if (query.size() != index.dim)
    return fail(Error::vector_dim_mismatch(index.dim, query.size()));
  if (k == 0 || index.rows() == 0) return hits;
  std::vector<float> q(query.begin(), query.end());
  normalise(q);
  const size_t rows = index.rows();
  const bool keep_all = k >= rows;
  if (keep_all) hits.reserve(rows);
  TopK top(keep_all ? 0 : k);
  VESK_CHECK(index.score_chunks(q, kernel, [&](size_t first, std::span<const float> chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (keep_all)
        hits.push_back({index.ids[first + i], chunk[i]});
      else
        top.offer(index.ids[first + i], chunk[i]);
    }
  }));
  if (!keep_all) return std::move(top).take();
  sort_ranked(hits);
  return hits;
}

}  // namespace vesk
