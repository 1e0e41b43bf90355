// Where a dense retrieval's time goes on a repository file, phase by phase:
//
//   dense_cold_bench [nodes (20000)] [dim (384)]
//   dense_cold_bench open PATH MODEL DIM
//
// Makes a repository file of `nodes` nodes with one random embedding each (batches of
// 1,000 per commit), then prints, with the trace spans of the index's making:
// - build: the index built from the embedding buckets (no persisted copy yet) and its
//   copy written beside the repository's tables;
// - copy, first scan: a reopened file, the copy found and scanned in place (its
//   checksums verified on the way);
// - copy, warm scan: the same records again;
// - after one commit: one more node, the index derived and its changed records written;
// - a new process after one commit: a reopened file (nothing in memory) commits one more
//   node before its first search, which derives from the stored copy of the previous
//   head and replaces it; then the derived table's records and bytes;
// - rebuild without a copy: build_vector_index alone on the reopened file (its span
//   shows the node map walk, the sidecar lookup and the bucket pass separately);
// - memory copy of the vector bytes: the floor the rebuild is measured against.
// The `open` form times a fresh process's first search on an existing file and the
// hydration of its hits, apart, with their page faults; then the same warm, with and
// without the node versions the index keeps. Milliseconds, one run each (run it on a quiet machine; it is not a statistical
// benchmark). Not run by CI.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_stores.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_fsck.h"
#include "vesk/retrieve/vector_index.h"
#include "util/trace.h"

namespace {

using namespace vesk;

// Prints every finished span of the dense index with its fields.
class PrintSink final : public TraceSink {
 public:
  void enter(const SpanRecord&) override {}
  void exit(const SpanRecord& span) override {
    std::string line = std::string("  [") + span.name + "]";
    for (const auto& [name, value] : span.fields) {
      line += " " + name + "=";
      if (auto* n = std::get_if<uint64_t>(&value)) line += std::to_string(*n);
      if (auto* t = std::get_if<std::string>(&value)) line += *t;
      if (auto* b = std::get_if<bool>(&value)) line += *b ? "true" : "false";
    }
    std::puts(line.c_str());
  }
};

// Page faults of this process so far (minor and major): in a virtual machine a first
// touch of a mapped page can cost more than the work done on it.
long faults_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Opened {
  FileStores stores;
  std::unique_ptr<ReadonlyRepo> repo;
  std::shared_ptr<VectorIndexCache> vectors = std::make_shared<VectorIndexCache>();
};

Opened open_repo(const std::filesystem::path& path) {
  auto stores = open_file_stores(path);
  if (!stores) {
    std::fprintf(stderr, "open: %s\n", stores.error().text().c_str());
    std::exit(1);
  }
  auto repo = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
  if (!repo) repo = ReadonlyRepo::init(stores->blockstore, stores->op_heads);
  if (!repo) std::exit(1);
  Opened o;
  o.stores = std::move(*stores);
  o.repo = std::make_unique<ReadonlyRepo>(std::move(*repo));
  return o;
}

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> nd;
  std::vector<float> v(dim);
  for (float& x : v) x = nd(rng);
  return v;
}

// Commits nodes [first, first + count) with one random embedding each.
void add_batch(Opened& o, std::mt19937& rng, size_t dim, size_t first, size_t count) {
  Transaction tx(*o.repo);
  for (size_t i = first; i < first + count; ++i) {
    Node n;
    n.id = StableId::generate();
    n.ntype = "memory";
    n.summary = "memory number " + std::to_string(i);
    auto cid = tx.add_node(n);
    if (!cid) std::exit(1);
    auto v = random_vector(rng, dim);
    Embedding e{"m", Dtype::kF32, uint32_t(dim), std::string(reinterpret_cast<const char*>(v.data()), dim * 4)};
    tx.add_embedding(*cid, "m", e);
  }
  CommitOptions opts;
  opts.author = "bench";
  opts.message = "batch";
  auto next = std::move(tx).commit(opts);
  if (!next) std::exit(1);
  *o.repo = std::move(*next);
}

void timed_search(const char* what, Opened& o, const std::vector<float>& q) {
  auto start = std::chrono::steady_clock::now();
  auto hits = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                o.repo->head_commit().get(), "m", q, 256);
  if (!hits) std::exit(1);
  std::printf("%-34s %9.1f ms\n", what, ms_since(start));
}

// `open PATH MODEL DIM`: a fresh process's first dense search on an existing repository
// file (its persisted copy, if any), then the hydration of its hits, timed apart.
int cold_open(const char* path, const char* model, size_t dim) {
  auto start = std::chrono::steady_clock::now();
  Opened o = open_repo(path);
  std::printf("%-34s %9.1f ms\n", "open", ms_since(start));
  std::mt19937 rng(7);
  const std::vector<float> q = random_vector(rng, dim);
  set_trace_sink(std::make_shared<PrintSink>());
  start = std::chrono::steady_clock::now();
  long faults = faults_now();
  std::vector<std::optional<Cid>> versions;
  auto hits = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                o.repo->head_commit().get(), model, q, 256, nullptr,
                                std::nullopt, &versions);
  if (!hits) std::exit(1);
  std::printf("%-34s %9.1f ms %7ld faults\n", "first search (256 hits)", ms_since(start),
              faults_now() - faults);
  std::vector<StableId> ids;
  for (const auto& h : *hits) ids.push_back(h.id);
  start = std::chrono::steady_clock::now();
  faults = faults_now();
  // As a retrieval does: by the versions the index knows (node-map lookups with
  // NO_VERSIONS set, or where the index knows none).
  if (std::getenv("NO_VERSIONS")) versions.clear();
  auto nodes = o.repo->get_nodes(ids, nullptr, versions);
  if (!nodes) std::exit(1);
  std::printf("%-34s %9.1f ms %7ld faults\n", "hydrate the hits", ms_since(start),
              faults_now() - faults);
  // Warm, the same process: the search with and without the node versions handed out,
  // and the hydration by them and by the node map, alternating; medians of 9.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> search_plain, search_versions, by_versions, by_node_map;
  for (int round = 0; round < 9; ++round) {
    start = std::chrono::steady_clock::now();
    auto plain = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                   o.repo->head_commit().get(), model, q, 256);
    search_plain.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto with = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                  o.repo->head_commit().get(), model, q, 256, nullptr,
                                  std::nullopt, &versions);
    search_versions.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto a = o.repo->get_nodes(ids, nullptr, versions);
    by_versions.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto b = o.repo->get_nodes(ids);
    by_node_map.push_back(ms_since(start));
    if (!plain || !with || !a || !b || *a != *b) std::exit(1);
  }
  std::printf("%-34s %9.2f ms (%.2f ms with the versions)\n", "warm search", median(search_plain),
              median(search_versions));
  std::printf("%-34s %9.2f ms (%.2f ms by the node map)\n", "warm hydration by versions",
              median(by_versions), median(by_node_map));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "open")
    return cold_open(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  const size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 384;
  auto dir = std::filesystem::temp_directory_path() / ("vesk-dense-cold-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "repo.vesk";
  std::mt19937 rng(1);
  const std::vector<float> q = random_vector(rng, dim);
  {
    Opened o = open_repo(path);
    auto start = std::chrono::steady_clock::now();
    for (size_t first = 0; first < nodes; first += 1000)
      add_batch(o, rng, dim, first, std::min<size_t>(1000, nodes - first));
    std::printf("%zu nodes x %zu: ingest %9.1f ms\n", nodes, dim, ms_since(start));
    set_trace_sink(std::make_shared<PrintSink>());
    timed_search("build + write copy + scan", o, q);
  }
  {
    Opened o = open_repo(path);
    timed_search("copy: open + first scan", o, q);
    set_trace_sink(nullptr);
    timed_search("copy: warm scan", o, q);
    // One more node: the next index is derived from this one and only its changed
    // records written.
    set_trace_sink(std::make_shared<PrintSink>());
    add_batch(o, rng, dim, nodes, 1);
    timed_search("after one commit: derive + write", o, q);
    auto start = std::chrono::steady_clock::now();
    auto built = build_vector_index(*o.stores.blockstore, o.repo->head_commit().get(), "m");
    if (!built) std::exit(1);
    std::printf("%-34s %9.1f ms\n", "rebuild without a copy", ms_since(start));
    set_trace_sink(nullptr);
    // The floor of that rebuild: the vector bytes copied once in memory (a fresh
    // destination, so its pages are faulted in as the rebuild's are).
    std::vector<float> from(nodes * dim, 1.0f);
    start = std::chrono::steady_clock::now();
    std::vector<float> to(from.begin(), from.end());
    std::printf("%-34s %9.1f ms (%.0f MB)\n", "memory copy of the vector bytes", ms_since(start),
                double(to.size()) * 4 / 1e6);
  }
  {
    Opened o = open_repo(path);
    set_trace_sink(std::make_shared<PrintSink>());
    add_batch(o, rng, dim, nodes + 1, 1);
    timed_search("new process: commit, then derive", o, q);
    set_trace_sink(nullptr);
    auto report = check_dense_copies(*o.stores.blockstore->derived_store());
    if (!report) std::exit(1);
    std::printf("%-34s %zu records, %.1f MB, %zu indexes, %zu unused\n", "derived table",
                size_t(report->records), double(report->bytes) / 1e6, size_t(report->manifests),
                size_t(report->unused));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
