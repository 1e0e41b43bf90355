#include "retrieve/vector_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codec/utf8.h"
#include "index/reads.h"
#include "objects/load.h"
#include "prolly/cursor.h"

namespace vesk {

void normalise(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  float n = std::sqrt(s);
  if (s > 0.0f && std::isfinite(n))
    for (float& x : v) x /= n;
}

bool VectorIndex::insert(const StableId& id, const Embedding& e) {
  if (e.model != model) return false;
  if (ids.empty() && dim == 0) dim = e.dim;
  if (e.dim != dim) return false;
  auto values = decode_vector_f32(e);
  if (!values) return false;
  normalise(*values);
  append_row(id, *values);
  return true;
}

void VectorIndex::append_row(const StableId& id, std::span<const float> values) {
  if (ids.empty() && dim == 0) dim = uint32_t(values.size());
  const size_t r = ids.size();
  const size_t lane = r % kRowBlock;
  if (dim == 0) {  // rows without values: nothing to lay out
    ids.push_back(id);
    return;
  }
  if (lane == 0) blocks_.resize(blocks_.size() + size_t(dim) * kRowBlock, 0.0f);
  float* base = blocks_.data() + (r / kRowBlock) * size_t(dim) * kRowBlock + lane;
  for (size_t i = 0; i < dim; ++i) base[i * kRowBlock] = values[i];
  ids.push_back(id);
}

std::vector<float> VectorIndex::row(size_t r) const {
  std::vector<float> out(dim);
  if (dim == 0) return out;
  const float* base = blocks_.data() + (r / kRowBlock) * size_t(dim) * kRowBlock + r % kRowBlock;
  for (size_t i = 0; i < dim; ++i) out[i] = base[i * kRowBlock];
  return out;
}

std::vector<float> VectorIndex::scores(std::span<const float> query, DotKernel kernel) const {
  const size_t blocks = (rows() + kRowBlock - 1) / kRowBlock;
  std::vector<float> out(blocks * kRowBlock);
  if (dim == 0)
    std::fill(out.begin(), out.end(), 0.0f);
  else
    score_blocks(kernel, query.data(), blocks_.data(), dim, blocks, out.data());
  out.resize(rows());
  return out;
}

bool vector_debug_enabled() {
  // Any value that is text counts, the empty one included.
  const char* env = std::getenv("VESK_DEBUG_VEC");
  return env != nullptr && valid_utf8(env);
}

Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                       std::string_view model) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  const bool debug = vector_debug_enabled();
  VectorIndex index;
  index.model = std::string(model);
  uint64_t total = 0, has_embed = 0, inserted = 0;
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    ++total;
    VESK_TRY(node, load_node(store, item->second));
    VESK_TRY(entry, embedding_for(store, head->embeddings, item->second, model));
    if (!entry) continue;
    ++has_embed;
    if (debug && has_embed < 4) {
      std::string line = "[vesk-debug-vec] node embed.model=" + entry->model +
                         " want=" + std::string(model) + " dim=" + std::to_string(entry->dim) +
                         "\n";
      std::fputs(line.c_str(), stderr);
    }
    VESK_CHECK(check_embedding_size(*entry));
    if (index.insert(node.id, *entry)) ++inserted;
  }
  if (debug) {
    std::string line = "[vesk-debug-vec] total=" + std::to_string(total) +
                       " has_embed=" + std::to_string(has_embed) +
                       " inserted=" + std::to_string(inserted) +
                       " idx_dim=" + std::to_string(index.dim) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return index;
}

namespace {

// Rows scored per kernel call: the scores stay in the first-level cache.
constexpr size_t kChunkBlocks = 64;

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
  const size_t dim = index.dim;
  const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  const float* data = index.blocks().data();
  std::vector<float> buf(kChunkBlocks * kRowBlock, 0.0f);
  const bool keep_all = k >= rows;
  if (keep_all) hits.reserve(rows);
  TopK top(keep_all ? 0 : k);
  for (size_t b = 0; b < blocks; b += kChunkBlocks) {
    const size_t n = std::min(kChunkBlocks, blocks - b);
    if (dim > 0) score_blocks(kernel, q.data(), data + b * dim * kRowBlock, dim, n, buf.data());
    const size_t first = b * kRowBlock;
    const size_t last = std::min(rows, first + n * kRowBlock);
    for (size_t r = first; r < last; ++r) {
      const float score = buf[r - first];
      if (keep_all)
        hits.push_back({index.ids[r], score});
      else
        top.offer(index.ids[r], score);
    }
  }
  if (!keep_all) return std::move(top).take();
  sort_ranked(hits);
  return hits;
}

}  // namespace vesk
