// Dense-lane search and retrieval. vector_search over 10k and 100k rows of 384
// dimensions with k = 256, once per scoring kernel the processor supports
// (BM_VectorSearch/<kernel>), next to the plain row-at-a-time loop followed by a full
// sort (BM_VectorSearchReference); bytes_per_second counts the row data streamed.
// BM_Retrieve* run a whole vector retrieval against a repository in memory of 10k or
// 100k nodes: warm (the repository's index cache holds the commit's index), right
// after a commit of one new node with an embedding (the cache holds the previous
// head's index, from which the new one is derived; the commit itself is not timed) and
// cold (every call scans the node map and builds the index; 10k only).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/retrieve/dot_kernels.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/retrieve/retriever.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace {

using namespace vesk;

constexpr size_t kDim = 384;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kDim);
  for (float& x : v) x = nd(rng);
  return v;
}

StableId random_id(std::mt19937& rng) {
  StableId id;
  for (auto& b : id.bytes) b = uint8_t(rng());
  return id;
}

// Built once per row count; the same data for every kernel.
const VectorIndex& index_of(size_t rows) {
  static std::map<size_t, std::unique_ptr<VectorIndex>> cache;
  auto& slot = cache[rows];
  if (!slot) {
    std::mt19937 rng{uint32_t(rows)};
    slot = std::make_unique<VectorIndex>();
    slot->model = "m";
    for (size_t r = 0; r < rows; ++r) {
      auto v = random_vector(rng);
      normalise(v);
      slot->append_row(random_id(rng), v);
    }
  }
  return *slot;
}

void BM_VectorSearch(benchmark::State& state, DotKernel kernel) {
  const VectorIndex& index = index_of(size_t(state.range(0)));
  std::mt19937 rng(7);
  auto q = random_vector(rng);
  for (auto _ : state) {
    auto hits = vector_search_with(index, q, 256, kernel);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(index.rows() * kDim * 4));
  state.counters["ns_per_row"] = benchmark::Counter(
      double(state.iterations()) * double(index.rows()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The straightforward algorithm: row-major rows, one in-order sum per row, sort all.
void BM_VectorSearchReference(benchmark::State& state) {
  const VectorIndex& index = index_of(size_t(state.range(0)));
  std::vector<float> rows;
  rows.reserve(index.rows() * kDim);
  for (size_t r = 0; r < index.rows(); ++r) {
    auto v = index.row(r);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  std::mt19937 rng(7);
  auto q = random_vector(rng);
  normalise(q);
  for (auto _ : state) {
    std::vector<LaneHit> hits;
    hits.reserve(index.rows());
    for (size_t r = 0; r < index.rows(); ++r) {
      const float* row = rows.data() + r * kDim;
      float s = 0.0f;
      for (size_t i = 0; i < kDim; ++i) s += q[i] * row[i];
      hits.push_back({index.ids[r], s});
    }
    sort_ranked(hits);
    hits.resize(256);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(index.rows() * kDim * 4));
  state.counters["ns_per_row"] = benchmark::Counter(
      double(state.iterations()) * double(index.rows()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Embedding embedding_of(const std::vector<float>& v) {
  Embedding e;
  e.model = "m";
  e.dtype = Dtype::kF32;
  e.dim = uint32_t(kDim);
  e.vector = encode_vector_f32(std::span<const float>(v.data(), kDim));
  return e;
}

// A repository of `nodes` nodes, each with a 384-dimension "f32" embedding; built once
// per size.
const ReadonlyRepo& repo_of(size_t nodes) {
  static std::map<size_t, std::unique_ptr<ReadonlyRepo>> repos;
  auto& repo = repos[nodes];
  if (!repo) {
    auto blocks = std::make_shared<MemoryBlockstore>();
    auto heads = std::make_shared<MemoryOpHeadsStore>();
    auto r = ReadonlyRepo::init(blocks, heads);
    Transaction tx(*r);
    std::mt19937 rng(11);
    for (size_t i = 0; i < nodes; ++i) {
      Node n;
      n.id = StableId::generate();
      n.ntype = "Doc";
      n.summary = "node " + std::to_string(i);
      auto cid = tx.add_node(n);
      tx.add_embedding(*cid, "m", embedding_of(random_vector(rng)));
    }
    CommitOptions o;
    o.author = "bench";
    o.message = "load";
    repo = std::make_unique<ReadonlyRepo>(std::move(*std::move(tx).commit(o)));
  }
  return *repo;
}

// The dense-index cache of the warm runs, one per repository size (as a Python Repo
// keeps one for all its handles).
const std::shared_ptr<VectorIndexCache>& cache_of(const ReadonlyRepo& repo) {
  static std::map<const ReadonlyRepo*, std::shared_ptr<VectorIndexCache>> caches;
  auto& cache = caches[&repo];
  if (!cache) cache = std::make_shared<VectorIndexCache>();
  return cache;
}

void retrieve_once(benchmark::State& state, const ReadonlyRepo& repo, const std::vector<float>& q,
                   std::shared_ptr<VectorIndexCache> cache) {
  Retriever r(repo);
  r.vector_query = VectorQuery{"m", q};
  r.vector_cache = std::move(cache);
  r.limit = 10;
  auto got = execute(std::move(r));
  if (!got) state.SkipWithError(got.error().text().c_str());
  benchmark::DoNotOptimize(got);
}

void BM_RetrieveWarm(benchmark::State& state) {
  const ReadonlyRepo& repo = repo_of(size_t(state.range(0)));
  std::mt19937 rng(3);
  auto q = random_vector(rng);
  retrieve_once(state, repo, q, cache_of(repo));  // fills the cache
  for (auto _ : state) retrieve_once(state, repo, q, cache_of(repo));
}

void BM_RetrieveAfterCommit(benchmark::State& state) {
  const ReadonlyRepo& base = repo_of(size_t(state.range(0)));
  std::mt19937 rng(5);
  auto q = random_vector(rng);
  // One cache for the base and every handle a commit yields, as a Python Repo keeps.
  auto head = std::make_unique<ReadonlyRepo>(base);
  auto cache = std::make_shared<VectorIndexCache>();
  retrieve_once(state, *head, q, cache);
  const uint64_t derived_before = cache->derivations();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx(*head);
    Node n;
    n.id = StableId::generate();
    n.ntype = "Doc";
    n.summary = "new " + std::to_string(i++);
    auto cid = tx.add_node(n);
    tx.add_embedding(*cid, "m", embedding_of(random_vector(rng)));
    CommitOptions o;
    o.author = "bench";
    o.message = "one";
    auto next = std::move(tx).commit(o);
    if (!next) {
      state.SkipWithError(next.error().text().c_str());
      break;
    }
    head = std::make_unique<ReadonlyRepo>(std::move(*next));
    state.ResumeTiming();
    retrieve_once(state, *head, q, cache);
  }
  state.counters["derived"] = double(cache->derivations() - derived_before);
}

void BM_RetrieveCold(benchmark::State& state) {
  const ReadonlyRepo& base = repo_of(size_t(state.range(0)));
  std::mt19937 rng(3);
  auto q = random_vector(rng);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = ReadonlyRepo::load_at(base.blockstore(), base.op_heads(), base.op_id());
    state.ResumeTiming();
    retrieve_once(state, *fresh, q, std::make_shared<VectorIndexCache>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (DotKernel kernel : supported_kernels())
    benchmark::RegisterBenchmark(("BM_VectorSearch/" + std::string(kernel_name(kernel))).c_str(),
                                 BM_VectorSearch, kernel)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_VectorSearchReference", BM_VectorSearchReference)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_RetrieveWarm", BM_RetrieveWarm)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RetrieveAfterCommit", BM_RetrieveAfterCommit)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RetrieveCold", BM_RetrieveCold)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
