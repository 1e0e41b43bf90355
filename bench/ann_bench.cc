// The approximate index beside the exact one on the same data: unit gaussian rows of 64
// dimensions at 5k and 20k rows. BM_AnnBuild builds from 1 and 2 threads (counters:
// the index's bytes per row and its ratio to the raw vectors); BM_AnnSearch and
// BM_AnnSearchFiltered (one row in ten passing) search k = 10, each reporting recall@10
// against an exact scan; BM_AnnDecode reads the byte form back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "vesk/retrieve/ann_index.h"

namespace {

using namespace vesk;

// Queries are reused in a cycle of 64 by query(), so each search benchmark's timing loop goes
// through the same 64 vectors over and over.
constexpr uint32_t kDim = 64;
constexpr size_t kQueries = 64;

// Fills n rows of kDim gaussian samples and scales each row to unit length by its own norm, summed
// in double. The same seed always gives the same rows.
std::vector<float> unit_rows(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss;
  std::vector<float> out(n * kDim);
  for (size_t r = 0; r < n; ++r) {
    double norm = 0;
    for (uint32_t i = 0; i < kDim; ++i) {
      out[r * kDim + i] = gauss(rng);
      norm += double(out[r * kDim + i]) * out[r * kDim + i];
    }
    for (uint32_t i = 0; i < kDim; ++i) out[r * kDim + i] = float(out[r * kDim + i] / std::sqrt(norm));
  }
  return out;
}

struct Data {
  std::vector<float> rows;
  std::vector<float> queries;
  std::unique_ptr<AnnIndex> index;
};

// Caches one Data per row count for the whole run. Rows are seeded with the row count and queries
// with the row count plus one, so queries are never copies of rows. The index is built once here
// and shared by the search, recall and decode benchmarks.
const Data& data_of(size_t rows) {
  static std::map<size_t, Data> cache;
  Data& d = cache[rows];
  if (!d.index) {
    d.rows = unit_rows(rows, rows);
    d.queries = unit_rows(kQueries, rows + 1);
    d.index = std::make_unique<AnnIndex>(*AnnIndex::build(kDim, AnnParams{}, d.rows));
  }
  return d;
}

std::span<const float> query(const Data& d, size_t i) {
  // Wraps the caller's ever-growing counter. For example, i = 70 picks query 6, which starts at
  // float offset 384.
  return {d.queries.data() + (i % kQueries) * kDim, kDim};
}

// Scans every row the filter keeps, or all rows if the filter is empty, and takes its exact top 10
// by dot product. It then scores the index's hits against that top 10 and averages over all 64
// queries. At least 10 rows must pass the filter.
double recall(const Data& d, const AnnFilter& keep) {
  double sum = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, uint32_t>> exact;
    for (uint32_t r = 0; r < d.rows.size() / kDim; ++r) {
      if (keep && !keep(r)) continue;
      float s = 0.0f;
      for (uint32_t i = 0; i < kDim; ++i) s = s + query(d, q)[i] * d.rows[r * kDim + i];
      // The score is negated so the ascending partial_sort puts the highest dot products first.
      exact.emplace_back(-s, r);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    auto got = d.index->search(query(d, q), 10, keep);
    std::set<uint32_t> rows;
    for (const auto& h : got->hits) rows.insert(h.row);
    // Each exact top-10 row that the index also returned adds 0.1, so 7 of 10 found adds 0.7.
    for (size_t i = 0; i < 10; ++i) sum += rows.count(exact[i].second) / 10.0;
  }
  return sum / kQueries;
}

void BM_AnnBuild(benchmark::State& state) {
  const Data& d = data_of(size_t(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // range(0) is the row count and range(1) is the thread count passed to build.
    auto index = AnnIndex::build(kDim, AnnParams{}, d.rows, unsigned(state.range(1)));
    bytes = index->memory_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes_per_row"] = double(bytes) / double(state.range(0));
  // The raw size is 4 bytes per float. For 20000 rows that is 20000 × 64 × 4 = 5,120,000 bytes.
  state.counters["ratio_to_raw"] = double(bytes) / double(d.rows.size() * sizeof(float));
}
BENCHMARK(BM_AnnBuild)->Args({5000, 1})->Args({20000, 1})->Args({20000, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AnnSearch(benchmark::State& state) {
  const Data& d = data_of(size_t(state.range(0)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.index->search(query(d, i++), 10));
  // Recall runs after the timing loop, so its exact scans are not measured.
  state.counters["recall_at_10"] = recall(d, {});
}
BENCHMARK(BM_AnnSearch)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_AnnSearchFiltered(benchmark::State& state) {
  const Data& d = data_of(size_t(state.range(0)));
  // Keeps rows 3, 13, 23 and so on, which is 500 of 5000 rows.
  AnnFilter tenth = [](uint32_t r) { return r % 10 == 3; };
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.index->search(query(d, i++), 10, tenth));
  state.counters["recall_at_10"] = recall(d, tenth);
}
BENCHMARK(BM_AnnSearchFiltered)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_AnnDecode(benchmark::State& state) {
  const Data& d = data_of(size_t(state.range(0)));
  // Encodes once, outside the loop, so only decoding is timed.
  Bytes bytes = d.index->encode();
  for (auto _ : state) benchmark::DoNotOptimize(AnnIndex::decode(bytes.view()));
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AnnDecode)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
