// The only file that includes hnswlib: the library is header-only and defines some
// functions outside any namespace without `inline`, so a second including file would
// define them twice. The macros give those functions names of our own, so that no other
// library linked beside the core that includes hnswlib can clash with them either.
#include "vesk/retrieve/ann_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

// hnswlib 0.6.2's SSE paths prefetch the link after the last one of a list, reading up
// to 4 bytes past an upper level's list (allocated with 1 spare byte): inside the
// allocator's chunk, and used only as a prefetch address, so harmless in practice, but
// an overflow to AddressSanitizer. Sanitizer builds therefore use hnswlib's plain
// loops (no prefetches, scalar distances); the graph logic is the same.
#if defined(__SANITIZE_ADDRESS__)
#define NO_MANUAL_VECTORIZATION
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NO_MANUAL_VECTORIZATION
#endif
#endif

#define cpuid vesk_ann_cpuid
#define xgetbv vesk_ann_xgetbv
#define AVXCapable vesk_ann_avx_capable
#define AVX512Capable vesk_ann_avx512_capable
#include <hnswlib/hnswlib.h>
#undef cpuid
#undef xgetbv
#undef AVXCapable
#undef AVX512Capable

#include "retrieve/ann_codec.h"

namespace vesk {
namespace {

using Graph = hnswlib::HierarchicalNSW<float>;
using hnswlib::tableint;

// Slots of an empty index (hnswlib cannot allocate zero).
constexpr size_t kMinCapacity = 16;
// How much deeper than the k-th passing row a filtered search looks (see `search`).
constexpr size_t kDepthMargin = 4;
// Rows an index holds at most (hnswlib's visit marks count elements in an int).
constexpr size_t kMaxElements = size_t(std::numeric_limits<int32_t>::max());

// Runs `f`, turning hnswlib's failures into errors: its "Not enough memory" reports
// become std::bad_alloc, as every allocation failure of the core; the others (a graph
// hnswlib finds inconsistent) an io error.
template <class F>
Status guarded(F&& f) {
  try {
    f();
    return {};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).starts_with("Not enough memory")) throw std::bad_alloc();
    return fail(Error::io(std::string("ann index: ") + e.what()));
  }
}

Status check_params(const AnnParams& p) {
  if (p.m < kAnnMinM || p.m > kAnnMaxM) return fail(Error::encode("ann index: m out of range"));
  if (p.ef_construction < 1 || p.ef_construction > kAnnMaxEf || p.ef_search < 1 ||
      p.ef_search > kAnnMaxEf) {
    return fail(Error::encode("ann index: ef out of range"));
  }
  return {};
}

// The plain in-order dot product (the exact dense lane's, bit for bit: dot_kernels.h).
float dot(std::span<const float> q, const float* v) {
  float s = 0.0f;
  for (size_t i = 0; i < q.size(); ++i) s = s + q[i] * v[i];
  return s;
}

bool ranks_before(const AnnHit& a, const AnnHit& b) {
  bool a_nan = std::isnan(a.score);
  bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

void fill_list(hnswlib::linklistsizeint* list, const uint8_t* encoded) {
  uint32_t count = 0;
  ann_list(encoded, count);
  *reinterpret_cast<uint16_t*>(list) = uint16_t(count);
  auto* ids = reinterpret_cast<tableint*>(list + 1);
  for (uint32_t j = 0; j < count; ++j) ids[j] = ann_u32(encoded + 2 + 4 * size_t(j));
}

}  // namespace

struct AnnIndex::Impl {
  Impl(uint32_t d, const AnnParams& p, size_t capacity)
      : dim(d), params(p), space(d), graph(&space, capacity, p.m, p.ef_construction, p.seed) {
    graph.setEf(p.ef_search);
  }

  uint32_t dim;
  AnnParams params;
  hnswlib::InnerProductSpace space;  // the graph keeps a pointer to it
  Graph graph;
};

AnnIndex::AnnIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnnIndex::AnnIndex(AnnIndex&&) noexcept = default;
AnnIndex& AnnIndex::operator=(AnnIndex&&) noexcept = default;
AnnIndex::~AnnIndex() = default;

Result<AnnIndex> AnnIndex::build(uint32_t dim, const AnnParams& params,
                                 std::span<const float> rows, unsigned threads) {
  if (dim == 0 || dim > kAnnMaxDim || rows.size() % dim != 0) {
    return fail(Error::vector_dim_mismatch(dim, rows.size()));
  }
  VESK_CHECK(check_params(params));
  const size_t n = rows.size() / dim;
  if (n > kMaxElements) return fail(Error::encode("ann index: too many rows"));
  auto impl = std::make_unique<Impl>(dim, params, std::max(n, kMinCapacity));
  impl->graph.label_lookup_.reserve(n);
  AnnIndex index(std::move(impl));
  std::vector<uint32_t> labels(n);
  for (size_t i = 0; i < n; ++i) labels[i] = uint32_t(i);
  VESK_CHECK(index.add_batch(labels, rows, threads));
  return index;
}

Status AnnIndex::reserve(size_t n) {
  if (n > kMaxElements) return fail(Error::encode("ann index: too many rows"));
  Graph& g = impl_->graph;
  if (n <= g.max_elements_) return {};
  return guarded([&] { g.resizeIndex(n); });
}

Status AnnIndex::add_batch(std::span<const uint32_t> rows, std::span<const float> vectors,
                           unsigned threads) {
  const uint32_t dim = impl_->dim;
  if (vectors.size() != rows.size() * size_t(dim)) {
    return fail(Error::vector_dim_mismatch(dim, rows.empty() ? vectors.size()
                                                             : vectors.size() / rows.size()));
  }
  Graph& g = impl_->graph;
  const size_t n = rows.size();
  if (n == 0) return {};
  // Room for every new row first: hnswlib cannot grow while threads insert.
  size_t fresh = 0;
  for (uint32_t row : rows) fresh += g.label_lookup_.contains(row) ? 0 : 1;
  const size_t need = g.cur_element_count + fresh;
  if (need > kMaxElements) return fail(Error::encode("ann index: too many rows"));
  if (need > g.max_elements_) VESK_CHECK(reserve(std::max(need, g.max_elements_ + g.max_elements_ / 2)));
  const size_t workers = std::clamp<size_t>(threads, 1, n);
  if (workers == 1) {
    return guarded([&] {
      for (size_t i = 0; i < n; ++i) g.addPoint(vectors.data() + i * dim, rows[i]);
    });
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    try {
      for (size_t i = next++; i < n && !stop; i = next++) g.addPoint(vectors.data() + i * dim, rows[i]);
    } catch (...) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
  }
  if (failure) return guarded([&] { std::rethrow_exception(failure); });
  return {};
}

Result<AnnIndex> AnnIndex::decode(ByteView bytes) {
  VESK_TRY(layout, check_ann_bytes(bytes));
  const AnnHeader& h = layout.header;
  auto impl = std::make_unique<Impl>(h.dim, h.params, std::max<size_t>(h.elements, 1));
  Graph& g = impl->graph;
  g.label_lookup_.reserve(h.elements);
  for (uint32_t i = 0; i < h.elements; ++i) {
    AnnElementView e = layout.element(i);
    std::memset(g.data_level0_memory_ + i * g.size_data_per_element_, 0,
                g.size_data_per_element_);
    fill_list(g.get_linklist0(i), e.lists);
    if (e.deleted) reinterpret_cast<unsigned char*>(g.get_linklist0(i))[2] |= Graph::DELETE_MARK;
    auto* v = reinterpret_cast<float*>(g.getDataByInternalId(i));
    for (uint32_t d = 0; d < h.dim; ++d) v[d] = ann_f32(e.vector + 4 * size_t(d));
    g.setExternalLabel(i, e.row);

    g.linkLists_[i] = nullptr;
    if (e.level > 0) {
      size_t upper = g.size_links_per_element_ * e.level + 1;
      char* lists = static_cast<char*>(std::malloc(upper));
      if (lists == nullptr) throw std::bad_alloc();
      std::memset(lists, 0, upper);
      g.linkLists_[i] = lists;
      uint32_t count = 0;
      const uint8_t* list = ann_list(e.lists, count);
      for (uint32_t l = 1; l <= e.level; ++l) {
        fill_list(g.get_linklist(i, int(l)), list);
        list = ann_list(list, count);
      }
    }
    g.element_levels_[i] = int(e.level);
    g.cur_element_count = i + 1;  // the destructor frees the upper lists of these
    g.label_lookup_[e.row] = i;
  }
  g.num_deleted_ = h.deleted;
  if (h.elements > 0) {
    g.maxlevel_ = int(h.max_level);
    g.enterpoint_node_ = h.entry;
  }
  g.level_generator_.seed(h.params.seed + h.elements);
  g.update_probability_generator_.seed(h.params.seed + h.elements + 1);
  return AnnIndex(std::move(impl));
}

Status AnnIndex::add(uint32_t row, std::span<const float> vector) {
  if (vector.size() != impl_->dim) return fail(Error::vector_dim_mismatch(impl_->dim, vector.size()));
  Graph& g = impl_->graph;
  bool present = g.label_lookup_.contains(row);
  if (!present && g.cur_element_count >= kMaxElements) {
    return fail(Error::encode("ann index: too many rows"));
  }
  return guarded([&] {
    if (!present && g.cur_element_count == g.max_elements_) {
      g.resizeIndex(std::min(g.max_elements_ * 2, kMaxElements));
    }
    g.addPoint(vector.data(), row);
  });
}

void AnnIndex::remove(uint32_t row) {
  Graph& g = impl_->graph;
  auto it = g.label_lookup_.find(row);
  if (it == g.label_lookup_.end() || g.isMarkedDeleted(it->second)) return;
  g.markDeletedInternal(it->second);
}

bool AnnIndex::contains(uint32_t row) const {
  const Graph& g = impl_->graph;
  auto it = g.label_lookup_.find(row);
  return it != g.label_lookup_.end() && !g.isMarkedDeleted(it->second);
}

size_t AnnIndex::size() const { return impl_->graph.cur_element_count - impl_->graph.num_deleted_; }
size_t AnnIndex::deleted_count() const { return impl_->graph.num_deleted_; }
uint32_t AnnIndex::dim() const { return impl_->dim; }
const AnnParams& AnnIndex::params() const { return impl_->params; }

bool AnnIndex::needs_rebuild(double share) const {
  const Graph& g = impl_->graph;
  return g.num_deleted_ > 0 && double(g.num_deleted_) > share * double(g.cur_element_count);
}

size_t AnnIndex::memory_bytes() const {
  const Graph& g = impl_->graph;
  size_t upper = 0;
  for (size_t i = 0; i < g.cur_element_count; ++i) upper += size_t(g.element_levels_[i]);
  return ann_graph_bytes(impl_->dim, impl_->params.m, g.max_elements_, g.cur_element_count,
                         upper) +
         g.link_list_update_locks_.size() * sizeof(std::mutex);
}

Result<AnnResult> AnnIndex::search(std::span<const float> query, size_t k,
                                   const AnnFilter& filter, size_t max_candidates) const {
  if (query.size() != impl_->dim) return fail(Error::vector_dim_mismatch(impl_->dim, query.size()));
  AnnResult result;
  if (k == 0) {
    result.complete = true;
    return result;
  }
  if (size() == 0) return result;
  const Graph& g = impl_->graph;
  const size_t cap = std::max(k, std::min(max_candidates, g.cur_element_count));
  size_t want = k;
  if (filter) {
    want = k > cap / 4 ? cap : std::max<size_t>(k * 4, impl_->params.ef_search);
    want = std::min(want, cap);
  }
  std::vector<AnnHit>& hits = result.hits;
  for (;;) {
    std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
    VESK_CHECK(guarded([&] { found = g.searchKnn(query.data(), want); }));
    // The queue pops the farthest first: position p from its end is rank p + 1.
    std::vector<uint32_t> ranked(found.size());
    for (size_t i = ranked.size(); !found.empty(); found.pop()) ranked[--i] = uint32_t(found.top().second);
    hits.clear();
    size_t depth = 0;  // the rank of the k-th passing candidate
    for (size_t i = 0; i < ranked.size(); ++i) {
      uint32_t row = ranked[i];
      auto it = g.label_lookup_.find(row);
      if (it == g.label_lookup_.end() || g.isMarkedDeleted(it->second)) continue;
      if (filter && !filter(row)) continue;
      const auto* v = reinterpret_cast<const float*>(g.getDataByInternalId(it->second));
      hits.push_back({row, dot(query, v)});
      if (hits.size() == k) depth = i + 1;
    }
    if (want >= cap) break;
    if (!filter && depth > 0) break;
    // A filtered search stops once the k-th passing row ranks within the first quarter
    // of the candidates, the margin an unfiltered search of k has in 4k.
    if (depth > 0 && want / kDepthMargin >= depth) break;
    size_t next = want > cap / 2 ? cap : want * 2;
    if (depth > 0 && depth <= cap / kDepthMargin) next = std::max(next, depth * kDepthMargin);
    want = std::min(next, cap);
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  if (hits.size() > k) hits.resize(k);
  result.complete = hits.size() == k;
  return result;
}

Bytes AnnIndex::encode() const {
  const Graph& g = impl_->graph;
  const auto n = uint32_t(g.cur_element_count);
  AnnHeader h;
  h.dim = impl_->dim;
  h.params = impl_->params;
  h.elements = n;
  h.deleted = uint32_t(g.num_deleted_);
  if (n > 0) {
    h.max_level = uint32_t(g.maxlevel_);
    h.entry = g.enterpoint_node_;
  }
  AnnWriter out(h);
  for (uint32_t i = 0; i < n; ++i) {
    auto level = uint32_t(g.element_levels_[i]);
    out.element(uint32_t(g.getExternalLabel(i)), level, g.isMarkedDeleted(i),
                {reinterpret_cast<const float*>(g.getDataByInternalId(i)), impl_->dim});
    for (uint32_t l = 0; l <= level; ++l) {
      hnswlib::linklistsizeint* list = g.get_linklist_at_level(i, int(l));
      out.links({reinterpret_cast<const uint32_t*>(list + 1), g.getListCount(list)});
    }
  }
  return out.finish();
}

}  // namespace vesk
