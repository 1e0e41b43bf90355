// Cost of one small commit against the size of the repository: adding one new node,
// updating one existing node (changed summary and property values) and removing one
// node, on in-memory repositories of 1k, 10k and 100k nodes. A commit's cost should
// follow the change, not the repository: the 100k figures should stay within a small
// factor of the 1k ones.
//
// Every iteration commits on the same base state: after each commit the operation head
// is set back to the base operation outside the timed region, so each measured commit
// sees exactly the base repository. Base repositories are built once per size and
// shared; before timing starts one untimed commit of each kind warms the in-process
// caches a long-running writer would have warm.
//
// The repository-file figures (commit_node at 10k nodes) report `durable_commits`,
// the durable engine commits one commit makes (its blocks, then its head).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_stores.h"
#include "objects/node.h"
#include "repo/readonly_repo.h"
#include "repo/transaction.h"
#include "store/memory_blockstore.h"
#include "store/memory_op_heads_store.h"

namespace vesk {
namespace {

constexpr const char* kLabels[] = {"Memory", "Person", "Document", "Task"};
constexpr const char* kKinds[] = {"note", "fact", "event", "plan", "quote",
                                  "idea", "todo", "link", "chat", "code"};

// The i-th node of a base repository: four labels, a unique "name", a "kind" shared by
// a tenth of the nodes and a "score" shared by a thousandth.
Node bench_node(uint64_t i) {
  Node n;
  n.id = StableId::generate();
  n.ntype = kLabels[i % 4];
  n.summary = "summary of node " + std::to_string(i);
  n.props.emplace("name", Value::text("node-" + std::to_string(i)));
  n.props.emplace("kind", Value::text(kKinds[(i / 4) % 10]));
  n.props.emplace("score", Value::integer(int64_t(i % 1000)));
  return n;
}

CommitOptions bench_options() {
  CommitOptions o;
  o.author = "bench";
  o.message = "m";
  return o;
}

// A repository and the nodes of its base state.
struct BaseRepo {
  std::unique_ptr<ReadonlyRepo> repo;
  std::vector<Node> nodes;
  std::function<uint64_t()> durable_commits;  // file store only
};

// Commits `count` nodes in one transaction on a fresh repository.
bool fill(BaseRepo& base, std::shared_ptr<Blockstore> blocks, std::shared_ptr<OpHeadsStore> heads,
          size_t count) {
  auto init = ReadonlyRepo::init(std::move(blocks), std::move(heads));
  if (!init) return false;
  Transaction tx(*init);
  base.nodes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    base.nodes.push_back(bench_node(i));
    if (!tx.add_node(base.nodes.back())) return false;
  }
  auto committed = std::move(tx).commit(bench_options());
  if (!committed) return false;
  base.repo = std::make_unique<ReadonlyRepo>(std::move(*committed));
  return true;
}

BaseRepo* memory_base(size_t count) {
  static std::map<size_t, std::unique_ptr<BaseRepo>> cache;
  auto& slot = cache[count];
  if (!slot) {
    slot = std::make_unique<BaseRepo>();
    if (!fill(*slot, std::make_shared<MemoryBlockstore>(), std::make_shared<MemoryOpHeadsStore>(),
              count))
      slot.reset();
  }
  return slot.get();
}

// A repository file in its own temporary directory, removed at exit.
struct FileBase {
  std::filesystem::path dir;
  FileStores stores;
  BaseRepo base;
  ~FileBase() {
    base = {};
    stores = {};
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

BaseRepo* file_base(size_t count) {
  static std::map<size_t, std::unique_ptr<FileBase>> cache;
  auto& slot = cache[count];
  if (!slot) {
    slot = std::make_unique<FileBase>();
    std::string dir = (std::filesystem::temp_directory_path() / "vesk-commit-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return nullptr;
    slot->dir = dir;
    auto opened = open_file_stores(slot->dir / "bench.db");
    if (!opened) return nullptr;
    slot->stores = std::move(*opened);
    if (!fill(slot->base, slot->stores.blockstore, slot->stores.op_heads, count)) return nullptr;
    auto blocks = slot->stores.blockstore;
    slot->base.durable_commits = [blocks] { return blocks->durable_commits(); };
  }
  return &slot->base;
}

// What one iteration stages: the i-th change against the base.
using Stage = std::function<bool(Transaction&, const BaseRepo&, uint64_t)>;

bool stage_new_node(Transaction& tx, const BaseRepo&, uint64_t i) {
  return tx.add_node(bench_node(1'000'000 + i)).has_value();
}

// A new version of an existing node: new summary, another "kind", another "score".
bool stage_update(Transaction& tx, const BaseRepo& base, uint64_t i) {
  Node n = base.nodes[(i * 7919) % base.nodes.size()];
  n.summary = "updated " + std::to_string(i);
  n.props.insert_or_assign("kind", Value::text(kKinds[(i + 3) % 10]));
  n.props.insert_or_assign("score", Value::integer(int64_t(1000 + i % 1000)));
  return tx.add_node(n).has_value();
}

bool stage_removal(Transaction& tx, const BaseRepo& base, uint64_t i) {
  tx.remove_node(base.nodes[(i * 7919) % base.nodes.size()].id);
  return true;
}

// Commits one staged change on the base, then moves the head back to the base.
bool commit_once(const BaseRepo& base, const Stage& stage, uint64_t i,
                 benchmark::State* timed) {
  Transaction tx(*base.repo);
  if (!stage(tx, base, i)) return false;
  auto next = std::move(tx).commit(bench_options());
  if (!next) return false;
  if (timed) timed->PauseTiming();
  Cid old_head = next->op_id();
  bool ok = base.repo->op_heads()->update(base.repo->op_id(), std::span<const Cid>(&old_head, 1))
                .has_value();
  if (timed) timed->ResumeTiming();
  return ok;
}

void run(benchmark::State& state, BaseRepo* base, const Stage& stage) {
  if (!base) return state.SkipWithError("cannot build the base repository");
  uint64_t i = 0;
  if (!commit_once(*base, stage, i++, nullptr)) return state.SkipWithError("warm-up commit failed");
  uint64_t durable = 0;
  for (auto _ : state) {
    uint64_t before = base->durable_commits ? base->durable_commits() : 0;
    if (!commit_once(*base, stage, i++, &state)) return state.SkipWithError("commit failed");
    // The head reset above is one more durable commit, outside the commit itself.
    if (base->durable_commits) durable += base->durable_commits() - before - 1;
  }
  state.counters["nodes"] = double(base->nodes.size());
  if (base->durable_commits)
    state.counters["durable_commits"] = double(durable) / double(state.iterations());
}

void BM_CommitNewNode(benchmark::State& state) {
  run(state, memory_base(size_t(state.range(0))), stage_new_node);
}
void BM_CommitUpdate(benchmark::State& state) {
  run(state, memory_base(size_t(state.range(0))), stage_update);
}
void BM_CommitRemoval(benchmark::State& state) {
  run(state, memory_base(size_t(state.range(0))), stage_removal);
}
void BM_FileCommitNewNode(benchmark::State& state) {
  run(state, file_base(size_t(state.range(0))), stage_new_node);
}

BENCHMARK(BM_CommitNewNode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitRemoval)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileCommitNewNode)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
