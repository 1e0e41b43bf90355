// The cost of merging two writers' heads against the size of the repository: each head
// changed 10 memories of its own (4 updated, 4 added, 2 deleted) since the state they
// share, on repositories of 1k, 10k and 100k nodes in memory stores. The three-way merge
// diffs each head against that state, so its cost should follow the 20 changes: the
// 100k figure within a small factor of the 1k one. `BM_UnionOfHeads` times the union of
// the two node maps that reads every entry of both (the merge of heads without a common
// ancestor), for comparison.
//
// Every iteration starts from the same base operation with a fresh op-heads store; the
// two heads are committed untimed, then opening the repository merges them (timed:
// loading the heads, the common ancestor, the merge commit with its index set, and the
// merge operation).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "repo/commit_merge.h"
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
  n.ntype = "Memory";
  n.summary = "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 97);
  n.props = {{"topic", Value::text("t" + std::to_string(i % 97))},
             {"turn", Value::integer(int64_t(i))}};
  return n;
}

CommitOptions options(uint64_t time) {
  CommitOptions o;
  o.author = "bench";
  o.message = "bench";
  o.time = time;
  return o;
}

struct Base {
  std::shared_ptr<MemoryBlockstore> blocks;
  Cid op;
  std::vector<Node> nodes;  // 40 of the base's nodes, spread over the key space
};

const Base& base_of(size_t size) {
  static std::map<size_t, Base> cache;
  if (auto it = cache.find(size); it != cache.end()) return it->second;
  Base b;
  b.blocks = std::make_shared<MemoryBlockstore>();
  auto repo = ReadonlyRepo::init(b.blocks, std::make_shared<MemoryOpHeadsStore>());
  if (!repo) std::abort();
  Transaction tx(*repo);
  for (size_t i = 0; i < size; ++i) {
    Node n = memory_node(i);
    if (i % (size / 40) == 0) b.nodes.push_back(n);
    if (!tx.add_node(n)) std::abort();
  }
  auto committed = std::move(tx).commit(options(1));
  if (!committed) std::abort();
  b.op = committed->op_id();
  return cache.emplace(size, std::move(b)).first->second;
}

// One writer's commit on `base`: updates 4 of its nodes, deletes 2, adds 4 new ones.
ReadonlyRepo write_side(const ReadonlyRepo& base, const Base& b, size_t side, uint64_t round) {
  Transaction tx(base);
  for (size_t k = 0; k < 6; ++k) {
    Node n = b.nodes[side * 20 + k];
    if (k < 4) {
      n.props["turn"] = Value::integer(int64_t(round));
      if (!tx.add_node(n)) std::abort();
    } else {
      tx.remove_node(n.id);
    }
  }
  for (uint64_t k = 0; k < 4; ++k)
    if (!tx.add_node(memory_node(1'000'000 + round * 8 + side * 4 + k))) std::abort();
  auto done = std::move(tx).commit(options(10 + side));
  if (!done) std::abort();
  return std::move(*done);
}

struct Forked {
  std::shared_ptr<MemoryOpHeadsStore> heads;
  ReadonlyRepo left, right;
};

Forked fork(const Base& b, uint64_t round) {
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  if (!heads->update(b.op, {})) std::abort();
  auto base = ReadonlyRepo::load_at(b.blocks, heads, b.op);
  if (!base) std::abort();
  ReadonlyRepo left = write_side(*base, b, 0, round);
  ReadonlyRepo right = write_side(*base, b, 1, round);
  return {heads, std::move(left), std::move(right)};
}

void BM_MergeTwoHeads(benchmark::State& state) {
  const Base& b = base_of(size_t(state.range(0)));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Forked f = fork(b, round++);
    state.ResumeTiming();
    auto merged = ReadonlyRepo::open(b.blocks, f.heads);
    if (!merged) state.SkipWithError(merged.error().text().c_str());
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeTwoHeads)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);

void BM_UnionOfHeads(benchmark::State& state) {
  const Base& b = base_of(size_t(state.range(0)));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Forked f = fork(b, round++);
    std::vector<Cid> roots{f.left.head_commit()->nodes, f.right.head_commit()->nodes};
    state.ResumeTiming();
    auto merged = merge_maps(*b.blocks, roots);
    if (!merged) state.SkipWithError(merged.error().text().c_str());
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_UnionOfHeads)->ArgName("repo")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
