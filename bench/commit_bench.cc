// The cost of one commit against the size of the repository it lands in: adding 1, 100
// and 10,000 new nodes (the incremental index path), and updating or removing one
// existing node (the full index rebuild path), on repositories of 1k, 10k and 100k
// nodes in memory stores.
//
// Each base repository is built once per size and cached. Every iteration starts from
// the same base operation with a fresh op-heads store, so no run sees an earlier run's
// commits in its history; their blocks do stay in the shared block store. Staging
// (encoding and storing the node blocks) is timed together with the commit.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objects/node.h"
#include "repo/readonly_repo.h"
#include "repo/transaction.h"
#include "store/memory_blockstore.h"
#include "store/memory_op_heads_store.h"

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

// Changes (or, with `remove`, deletes) one existing node per commit.
void commit_one_change(benchmark::State& state, bool remove) {
  const Base& b = base_of(size_t(state.range(0)));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ReadonlyRepo repo = fresh_handle(b);
    Node n = b.nodes[round % b.nodes.size()];
    n.props["turn"] = Value::integer(int64_t(1000000 + round));
    ++round;
    state.ResumeTiming();
    Transaction tx(repo);
    if (remove) {
      tx.remove_node(n.id);
    } else if (!tx.add_node(n)) {
      state.SkipWithError("add_node failed");
    }
    auto done = std::move(tx).commit(options());
    if (!done) state.SkipWithError(done.error().text().c_str());
    benchmark::DoNotOptimize(done);
  }
}

void BM_CommitUpdateOne(benchmark::State& state) { commit_one_change(state, false); }
void BM_CommitRemoveOne(benchmark::State& state) { commit_one_change(state, true); }
BENCHMARK(BM_CommitUpdateOne)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CommitRemoveOne)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
