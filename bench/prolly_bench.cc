// Prolly tree hot paths on the in-memory block store, at 1k to 1M entries: build,
// point lookup, full cursor walk and a one-key edit (incremental, and the rebuilding
// reference for comparison). Each benchmark reports its time
// per operation, items_per_second, and `per_entry` (time per entry touched: per map
// entry for build and walk, per call for lookup and edits).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/edit.h"
#include "prolly/lookup.h"
#include "vesk/store/memory_blockstore.h"

namespace {

using vesk::Cid;
using vesk::MemoryBlockstore;
using vesk::prolly::ProllyEntry;
using vesk::prolly::ProllyKey;

ProllyKey random_key(std::mt19937_64& rng) {
  ProllyKey k;
  for (int half = 0; half < 2; ++half) {
    uint64_t v = rng();
    for (int i = 0; i < 8; ++i) k.bytes[size_t(8 * half + i)] = uint8_t(v >> (8 * i));
  }
  return k;
}

Cid random_value(std::mt19937_64& rng) {
  std::string s = std::to_string(rng());
  return Cid::of_block(vesk::as_bytes(s));
}

// One tree per size, built once and shared by the benchmarks.
struct Fixture {
  std::shared_ptr<MemoryBlockstore> store = std::make_shared<MemoryBlockstore>();
  std::vector<ProllyEntry> entries;  // ascending
  Cid root;
};

const Fixture& fixture(size_t n) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    std::mt19937_64 rng(n);
    std::map<ProllyKey, Cid> map;
    while (map.size() < n) map.emplace(random_key(rng), random_value(rng));
    slot->entries.reserve(n);
    for (const auto& [k, v] : map) slot->entries.push_back({k, v});
    slot->root = vesk::prolly::build_tree(*slot->store, slot->entries).value();
  }
  return *slot;
}

void set_counters(benchmark::State& state, double entries_per_op) {
  double total = entries_per_op * double(state.iterations());
  state.SetItemsProcessed(int64_t(total));
  state.counters["per_entry"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Build(benchmark::State& state) {
  const Fixture& f = fixture(size_t(state.range(0)));
  MemoryBlockstore store;
  for (auto _ : state) {
    auto root = vesk::prolly::build_tree(store, f.entries);
    if (!root) state.SkipWithError(root.error().text().c_str());
    benchmark::DoNotOptimize(root);
  }
  set_counters(state, double(f.entries.size()));
}

void BM_Lookup(benchmark::State& state) {
  const Fixture& f = fixture(size_t(state.range(0)));
  std::mt19937_64 rng(1);
  std::vector<ProllyKey> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(f.entries[rng() % f.entries.size()].key);
  size_t i = 0;
  for (auto _ : state) {
    auto got = vesk::prolly::lookup(*f.store, f.root, probes[i++ & 4095]);
    if (!got || !*got) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(got);
  }
  set_counters(state, 1);
}

void BM_Walk(benchmark::State& state) {
  const Fixture& f = fixture(size_t(state.range(0)));
  for (auto _ : state) {
    auto cursor = vesk::prolly::Cursor::open(*f.store, f.root);
    size_t n = 0;
    while (true) {
      auto item = cursor->next();
      if (!item || !*item) break;
      ++n;
    }
    if (n != f.entries.size()) state.SkipWithError("walk lost entries");
  }
  set_counters(state, double(f.entries.size()));
}

// A one-key edit of the same old tree, cycling through 64 prepared edits (half new
// keys, half new values for existing keys) so the store grows by a bounded amount.
template <auto Edit>
void BM_EditOneKey(benchmark::State& state) {
  const Fixture& f = fixture(size_t(state.range(0)));
  std::mt19937_64 rng(2);
  std::vector<std::map<ProllyKey, Cid>> edits(64);
  for (size_t i = 0; i < edits.size(); ++i) {
    ProllyKey k = i % 2 ? f.entries[rng() % f.entries.size()].key : random_key(rng);
    edits[i].emplace(k, random_value(rng));
  }
  const std::set<ProllyKey> no_removals;
  size_t i = 0;
  for (auto _ : state) {
    auto root = Edit(*f.store, f.root, edits[i++ & 63], no_removals);
    if (!root) state.SkipWithError(root.error().text().c_str());
    benchmark::DoNotOptimize(root);
  }
  set_counters(state, 1);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 1000000}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Build)->Apply(sizes);
BENCHMARK(BM_Lookup)->Apply(sizes);
BENCHMARK(BM_Walk)->Apply(sizes);
BENCHMARK(BM_EditOneKey<vesk::prolly::apply_edits>)->Name("BM_ApplyEdits")->Apply(sizes);
BENCHMARK(BM_EditOneKey<vesk::prolly::apply_edits_rebuild>)
    ->Name("BM_ApplyEditsRebuild")
    ->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
