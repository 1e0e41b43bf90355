// Latency of the repository file's stores: durable single-block writes, batched writes,
// head updates and reads. The file lives in a fresh directory under the system
// temporary directory (TMPDIR); write figures are dominated by the disk's sync time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_stores.h"

namespace vesk {
namespace {

// A repository file in its own temporary directory, removed afterwards.
class BenchRepo {
 public:
  BenchRepo() {
    std::string dir = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) != nullptr) {
      dir_ = dir;
      if (auto opened = open_file_stores(dir_ / "bench.db")) stores_ = std::move(*opened);
    }
  }
  ~BenchRepo() {
    stores_ = {};
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return stores_.blockstore != nullptr; }
  FileBlockstore& blocks() { return *stores_.blockstore; }
  FileOpHeadsStore& heads() { return *stores_.op_heads; }

 private:
  std::filesystem::path dir_;
  FileStores stores_;
};

// A distinct block of `size` bytes (at least 8) for each `n`.
std::pair<Cid, Bytes> make_block(uint64_t n, size_t size) {
  std::string s(size, 'b');
  std::memcpy(s.data(), &n, sizeof n);
  Bytes bytes(std::move(s));
  return {Cid::of_block(bytes.view()), bytes};
}

void BM_FilePutTrusted(benchmark::State& state) {
  BenchRepo repo;
  if (!repo.ok()) return state.SkipWithError("cannot open repository file");
  const size_t size = size_t(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [cid, bytes] = make_block(n++, size);
    state.ResumeTiming();
    if (!repo.blocks().put_trusted(cid, bytes)) return state.SkipWithError("put_trusted failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(BM_FilePutTrusted)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();

// Blocks per batch; items processed are blocks, so the per-item figure is the
// amortised cost of one block.
void BM_FilePutManyTrusted(benchmark::State& state) {
  BenchRepo repo;
  if (!repo.ok()) return state.SkipWithError("cannot open repository file");
  const size_t batch_size = size_t(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<Cid, Bytes>> batch;
    for (size_t i = 0; i < batch_size; ++i) batch.push_back(make_block(n++, 1024));
    state.ResumeTiming();
    if (!repo.blocks().put_many_trusted(batch)) return state.SkipWithError("put_many_trusted failed");
  }
  state.SetItemsProcessed(state.iterations() * int64_t(batch_size));
  state.counters["commits"] = double(repo.blocks().durable_commits());
}
BENCHMARK(BM_FilePutManyTrusted)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// One head replaced by the next, as every commit does.
void BM_FileUpdate(benchmark::State& state) {
  BenchRepo repo;
  if (!repo.ok()) return state.SkipWithError("cannot open repository file");
  uint64_t n = 0;
  Cid head = make_block(n++, 64).first;
  if (!repo.heads().update(head, {})) return state.SkipWithError("update failed");
  for (auto _ : state) {
    state.PauseTiming();
    const Cid next = make_block(n++, 64).first;
    const Cid old[] = {head};
    state.ResumeTiming();
    if (!repo.heads().update(next, old)) return state.SkipWithError("update failed");
    head = next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileUpdate)->UseRealTime();

// Random reads over 10000 stored blocks of the given size.
void BM_FileGet(benchmark::State& state) {
  BenchRepo repo;
  if (!repo.ok()) return state.SkipWithError("cannot open repository file");
  const size_t size = size_t(state.range(0));
  constexpr uint64_t kBlocks = 10000;
  std::vector<Cid> cids;
  std::vector<std::pair<Cid, Bytes>> batch;
  for (uint64_t n = 0; n < kBlocks; ++n) {
    batch.push_back(make_block(n, size));
    cids.push_back(batch.back().first);
    if (batch.size() == 1000) {
      if (!repo.blocks().put_many_trusted(batch)) return state.SkipWithError("fill failed");
      batch.clear();
    }
  }
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    auto got = repo.blocks().get(cids[rng() % kBlocks]);
    if (!got || !*got) return state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(BM_FileGet)->Arg(256)->Arg(4096)->Arg(65536);

void BM_FileHeads(benchmark::State& state) {
  BenchRepo repo;
  if (!repo.ok()) return state.SkipWithError("cannot open repository file");
  if (!repo.heads().update(make_block(0, 64).first, {})) return state.SkipWithError("update failed");
  for (auto _ : state) {
    auto heads = repo.heads().heads();
    if (!heads) return state.SkipWithError("heads failed");
    benchmark::DoNotOptimize(heads);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileHeads);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
