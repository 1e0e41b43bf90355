#include "vesk/retrieve/vector_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "index/keys.h"
#include "vesk/util/env.h"
#include "index/reads.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "vesk/codec/utf8.h"
#include "vesk/objects/load.h"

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
  if (e.model != model) return false;
  if (ids.empty() && dim == 0) dim = e.dim;
  if (e.dim != dim) return false;
  auto values = unit_row(e);
  if (!values) return false;
  append_row(id, *values);
  return true;
}

void VectorIndex::append_row(const StableId& id, std::span<const float> values) {
  if (ids.empty() && dim == 0) dim = uint32_t(values.size());
  RowSegment* seg = nullptr;
  if (segments_.empty() || is_segment_end(ids.back(), segment_bits)) {
    auto fresh = std::make_shared<RowSegment>();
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

void VectorIndex::score_chunks(
    std::span<const float> query, DotKernel kernel,
    const std::function<void(size_t, std::span<const float>)>& f) const {
  std::vector<float> buf(kChunkBlocks * kRowBlock, 0.0f);
  size_t seg_first = 0;  // the segment's first row
  for (const auto& seg : segments_) {
    const size_t blocks = seg->block_count();
    for (size_t b = 0; b < blocks; b += kChunkBlocks) {
      const size_t n = std::min(kChunkBlocks, blocks - b);
      if (dim > 0) score_blocks(kernel, query.data(), seg->row_start(b * kRowBlock, dim), dim, n, buf.data());
      const size_t first = seg_first + b * kRowBlock;
      const size_t last = std::min(seg_first + seg->rows, first + n * kRowBlock);
      f(first, std::span<const float>(buf.data(), last - first));
    }
    seg_first += seg->rows;
  }
}

std::vector<float> VectorIndex::scores(std::span<const float> query, DotKernel kernel) const {
  std::vector<float> out;
  out.reserve(rows());
  score_chunks(query, kernel, [&out](size_t, std::span<const float> chunk) {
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

bool vector_debug_enabled() {
  // Any value that is text counts, the empty one included.
  auto env = env_value("VESK_DEBUG_VEC");
  return env && valid_utf8(*env);
}

Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                       std::string_view model, VectorIndexOrigin* origin,
                                       unsigned segment_bits, std::optional<bool> debug_setting) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  const bool debug = debug_setting ? *debug_setting : vector_debug_enabled();
  VectorIndex index;
  index.model = std::string(model);
  index.segment_bits = segment_bits;
  std::optional<ProllyKey> dim_source;
  std::vector<NodeEmbeddingKey> keys;
  bool derivable = origin != nullptr;
  uint64_t total = 0, has_embed = 0, inserted = 0;
  // The node map's entries first, then the embedding buckets of all of them in one
  // descent of the sidecar (each sidecar chunk is loaded once, not once per node).
  std::vector<std::pair<ProllyKey, Cid>> entries;
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    entries.push_back(std::move(*item));
  }
  std::vector<ProllyKey> bucket_keys;  // each node's key in the sidecar
  bucket_keys.reserve(entries.size());
  for (const auto& entry : entries) bucket_keys.push_back(embedding_key(entry.second));
  std::vector<std::optional<Cid>> buckets(entries.size());
  if (head->embeddings) {
    VESK_TRY(found, prolly::lookup_unordered(store, *head->embeddings, bucket_keys));
    buckets = std::move(found);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, cid] = entries[i];
    ++total;
    VESK_TRY(node, load_node(store, cid));
    if (derivable) {
      derivable = node_key(node.id) == key;
      keys.push_back({bucket_keys[i], key});
    }
    if (!buckets[i]) continue;
    VESK_TRY(entry, embedding_in_bucket(store, *buckets[i], model));
    if (!entry) continue;
    ++has_embed;
    if (debug && has_embed < 4) {
      std::string line = "[vesk-debug-vec] node embed.model=" + entry->model +
                         " want=" + std::string(model) + " dim=" + std::to_string(entry->dim) +
                         "\n";
      std::fputs(line.c_str(), stderr);
    }
    VESK_CHECK(check_embedding_size(*entry));
    if (!dim_source && entry->model == index.model) dim_source = key;
    if (index.insert(node.id, *entry)) ++inserted;
  }
  if (debug) {
    std::string line = "[vesk-debug-vec] total=" + std::to_string(total) +
                       " has_embed=" + std::to_string(has_embed) +
                       " inserted=" + std::to_string(inserted) +
                       " idx_dim=" + std::to_string(index.dim) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  if (origin) {
    origin->dim_source = dim_source;
    origin->embedding_keys = nullptr;
    if (derivable) {
      std::sort(keys.begin(), keys.end());
      origin->embedding_keys =
          std::make_shared<const std::vector<NodeEmbeddingKey>>(std::move(keys));
    }
  }
  return index;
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
  index.score_chunks(q, kernel, [&](size_t first, std::span<const float> chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (keep_all)
        hits.push_back({index.ids[first + i], chunk[i]});
      else
        top.offer(index.ids[first + i], chunk[i]);
    }
  });
  if (!keep_all) return std::move(top).take();
  sort_ranked(hits);
  return hits;
}

}  // namespace vesk
