// The cost of one commit against the size of the repository it lands in: adding 1, 100
// and 10,000 new nodes (the incremental index path), and updating or removing one
// existing node (the index set derived from the parent's), on repositories of 1k, 10k
// and 100k nodes in memory stores. A commit's cost should follow the change: the 100k
// figures should stay within a small factor of the 1k ones.
//
// Each base repository is built once per size and cached. Every iteration starts from
// the same base operation with a fresh op-heads store, so no run sees an earlier run's
// commits in its history; their blocks do stay in the shared block store. Staging
// (encoding and storing the node blocks) is timed together with the commit.
//
// Updates and removals hand property entries from one node to the next holder of the
// value, found through the in-process value holders cache: one untimed commit warms it
// first, as a long-running writer has it warm. The `Cold` variants empty the cache
// before every commit, so they pay for reading every node of the label once.
//
// BM_FileCommitNewNode is commit_node on a repository file of 10k nodes (compare with
// BM_CommitNewNodes/repo:10000/new:1); `durable_commits` counts the durable engine
// commits of one commit (its blocks and its head move, joined in one).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_stores.h"
#include "index/value_holders.h"
#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk {
namespace {

Node memory_node(uint64_t i) {
  Node n;
  n.id = StableId::generate();
  n.ntype = i % 5 == 0 ? "Person" : "Memory";
  n.summary = "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 97);
  n.props = {{"topic", Value::text("t" + std::to_string(i % 97))},
             {"turn", Value::integer(int64_t(i))},
             {"confidence", Value::floating(double(i % 100) / 100.0)}};
  return n;
}

CommitOptions options() {
  CommitOptions o;
  o.author = "bench";
  o.message = "bench";
  o.time = 1;
  return o;
}

struct Base {
  std::shared_ptr<MemoryBlockstore> blocks;
  Cid op;
  std::vector<Node> nodes;  // a few of the base's nodes, for updates and removals
};

const Base& base_of(size_t size) {
  static std::map<size_t, Base> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  Base b;
  b.blocks = std::make_shared<MemoryBlockstore>();
  auto repo = ReadonlyRepo::init(b.blocks, std::make_shared<MemoryOpHeadsStore>());
  if (!repo) std::abort();
  Transaction tx(*repo);
  for (size_t i = 0; i < size; ++i) {
    Node n = memory_node(i);
    if (i % (size / 64) == 0) b.nodes.push_back(n);
    if (!tx.add_node(n)) std::abort();
  }
  auto committed = std::move(tx).commit(options());
  if (!committed) std::abort();
  b.op = committed->op_id();
  return cache.emplace(size, std::move(b)).first->second;
}

// The base repository pinned at its operation, with an op-heads store of its own.
ReadonlyRepo fresh_handle(const Base& b) {
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  if (!heads->update(b.op, {})) std::abort();
  auto repo = ReadonlyRepo::load_at(b.blocks, heads, b.op);
  if (!repo) std::abort();
  return std::move(*repo);
}

void BM_CommitNewNodes(benchmark::State& state) {
  const Base& b = base_of(size_t(state.range(0)));
  const auto count = uint64_t(state.range(1));
  uint64_t next = uint64_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ReadonlyRepo repo = fresh_handle(b);
    std::vector<Node> nodes;
    nodes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) nodes.push_back(memory_node(next++));
    state.ResumeTiming();
    Transaction tx(repo);
    for (const auto& n : nodes)
      if (!tx.add_node(n)) state.SkipWithError("add_node failed");
    auto done = std::move(tx).commit(options());
    if (!done) state.SkipWithError(done.error().text().c_str());
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_CommitNewNodes)
    ->ArgNames({"repo", "new"})
    ->ArgsProduct({{1000, 10000, 100000}, {1, 100, 10000}})
    ->Unit(benchmark::kMillisecond);

// Changes (or, with `remove`, deletes) one existing node per commit; `cold` empties the
// value holders cache before each.
void commit_one_change(benchmark::State& state, bool remove, bool cold) {
  const Base& b = base_of(size_t(state.range(0)));
  uint64_t round = 0;
  auto change = [&](ReadonlyRepo repo) {
    Node n = b.nodes[round % b.nodes.size()];
    n.props["turn"] = Value::integer(int64_t(1000000 + round));
    ++round;
    Transaction tx(repo);
    if (remove) {
      tx.remove_node(n.id);
    } else if (!tx.add_node(n)) {
      state.SkipWithError("add_node failed");
    }
    auto done = std::move(tx).commit(options());
    if (!done) state.SkipWithError(done.error().text().c_str());
    benchmark::DoNotOptimize(done);
  };
  change(fresh_handle(b));  // warm-up, untimed
  for (auto _ : state) {
    state.PauseTiming();
    ReadonlyRepo repo = fresh_handle(b);
    if (cold) holders_cache().clear();
    state.ResumeTiming();
    change(std::move(repo));
  }
}

void BM_CommitUpdateOne(benchmark::State& state) { commit_one_change(state, false, false); }
void BM_CommitRemoveOne(benchmark::State& state) { commit_one_change(state, true, false); }
void BM_CommitUpdateOneCold(benchmark::State& state) { commit_one_change(state, false, true); }
void BM_CommitRemoveOneCold(benchmark::State& state) { commit_one_change(state, true, true); }
BENCHMARK(BM_CommitUpdateOne)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CommitRemoveOne)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CommitUpdateOneCold)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CommitRemoveOneCold)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);

// A repository file of `size` nodes in its own temporary directory, removed at exit.
struct FileBase {
  std::filesystem::path dir;
  FileStores stores;
  std::unique_ptr<ReadonlyRepo> repo;
  ~FileBase() {
    repo.reset();
    stores = {};
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

FileBase& file_base_of(size_t size) {
  static std::map<size_t, FileBase> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  FileBase& b = cache[size];
  std::string dir = (std::filesystem::temp_directory_path() / "vesk-commit-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  b.dir = dir;
  auto opened = open_file_stores(b.dir / "bench.db");
  if (!opened) std::abort();
  b.stores = std::move(*opened);
  auto repo = ReadonlyRepo::init(b.stores.blockstore, b.stores.op_heads);
  if (!repo) std::abort();
  Transaction tx(*repo);
  for (size_t i = 0; i < size; ++i)
    if (!tx.add_node(memory_node(i))) std::abort();
  auto committed = std::move(tx).commit(options());
  if (!committed) std::abort();
  b.repo = std::make_unique<ReadonlyRepo>(std::move(*committed));
  return b;
}

// Commits one new node per iteration on the previous commit, as commit_node does.
void BM_FileCommitNewNode(benchmark::State& state) {
  FileBase& b = file_base_of(size_t(state.range(0)));
  uint64_t next = uint64_t(state.range(0));
  uint64_t durable = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Node n = memory_node(next++);
    uint64_t before = b.stores.blockstore->durable_commits();
    state.ResumeTiming();
    Transaction tx(*b.repo);
    if (!tx.add_node(n)) state.SkipWithError("add_node failed");
    auto done = std::move(tx).commit(options());
    if (!done) return state.SkipWithError(done.error().text().c_str());
    *b.repo = std::move(*done);
    state.PauseTiming();
    durable += b.stores.blockstore->durable_commits() - before;
    state.ResumeTiming();
  }
  state.counters["durable_commits"] = double(durable) / double(state.iterations());
}
BENCHMARK(BM_FileCommitNewNode)->ArgName("repo")->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
