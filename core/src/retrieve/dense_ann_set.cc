#include "retrieve/dense_ann_set.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vesk {
namespace {

// How long a sync waits for a newer request of its model to replace it: longer than the
// commits of an ingest in batches take, so that an ingest syncs once, at its end, and the
// graph's insertions do not take a core from the ingest meanwhile.
constexpr std::chrono::milliseconds kSyncDelay{1000};
// How long a write of an updated index waits for further updates: a write is the whole
// graph (about 1.2x the raw vectors), so a run of commits writes it once.
constexpr std::chrono::milliseconds kStoreDelay{10'000};

// Graph settings of the approximate indexes. On embedding-like vectors (a 32-dimensional
// latent space mapped into 384 dimensions, plus noise; bench/scale_bench.py) 64
// candidates while linking build a third faster than 100 at the same recall, and at
// 200,000 rows 256 candidates per search give a recall@10 of 0.97 in 1.6 ms (128: 0.91
// in 0.9 ms; 384: 0.99 in 2.1 ms); recall falls slowly as rows grow. A search of a
// larger k searches with k.
constexpr AnnParams kParams{.m = 16, .ef_construction = 64, .ef_search = 256, .seed = 1};

unsigned build_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

DenseAnnSet::DenseAnnSet(size_t threshold) : threshold_(threshold) {}
DenseAnnSet::~DenseAnnSet() { discard(); }

size_t DenseAnnSet::threshold() const {
  std::lock_guard lock(mu_);
  return threshold_;
}

void DenseAnnSet::set_threshold(size_t threshold) {
  std::lock_guard lock(mu_);
  threshold_ = threshold;
}

bool DenseAnnSet::wanted(size_t rows) const {
  std::lock_guard lock(mu_);
  return threshold_ > 0 && rows >= threshold_;
}

std::shared_ptr<DenseAnn> DenseAnnSet::of(const std::string& model) const {
  std::lock_guard lock(mu_);
  auto it = anns_.find(model);
  return it == anns_.end() ? nullptr : it->second;
}

std::shared_ptr<DenseAnn> DenseAnnSet::make(const std::string& model) {
  std::lock_guard lock(mu_);
  auto& slot = anns_[model];
  if (!slot) slot = std::make_shared<DenseAnn>(kParams, build_threads());
  return slot;
}

namespace {

// Takes the stored form of `model`'s index from `derived`, if there is a sound one.
void restore_from(DenseAnn& ann, const DerivedStore& derived, const std::string& model) {
  const std::string state_key = dense_ann_state_key(model);
  const std::string graph_key = dense_ann_graph_key(model);
  (void)derived.read([&](const DerivedReader& reader) -> Status {
    VESK_TRY(state, reader.find(as_bytes(state_key)));
    VESK_TRY(graph, reader.find(as_bytes(graph_key)));
    if (state && graph) (void)ann.restore(*state, *graph);
    return {};
  });
}

// Stores `ann` in `derived` when enough of it changed since it was last stored.
void store_if_due(DenseAnn& ann, DerivedStore& derived, const std::string& model, size_t rows) {
  if (ann.unwritten() == 0 || ann.unwritten() < std::max<size_t>(1, rows / 100)) return;
  auto stored = ann.encode();
  if (!stored) return;
  const std::string keys[] = {dense_ann_state_key(model), dense_ann_graph_key(model)};
  std::pair<std::string, Bytes> put[] = {{keys[0], std::move(stored->state)},
                                         {keys[1], std::move(stored->graph)}};
  if (derived.update(put, keys)) ann.mark_written();
}

}  // namespace

void DenseAnnSet::sync(const VectorCacheKey& key, const VectorIndex& index,
                       std::shared_ptr<DerivedStore> derived, uint64_t generation) {
  std::shared_ptr<DenseAnn> ann = of(key.model);
  if (!ann) {
    ann = make(key.model);
    if (derived) restore_from(*ann, *derived, key.model);
  }
  const uint64_t builds = ann->builds();
  if (!ann->sync(key, index) || !derived) return;
  // A build is stored at once; updates once they stop coming for a while.
  if (ann->builds() != builds) {
    store_if_due(*ann, *derived, key.model, index.rows());
    return;
  }
  worker_.post(
      "store " + key.model,
      [this, model = key.model, rows = index.rows(), derived = std::move(derived), generation] {
        {
          std::lock_guard lock(mu_);
          if (generation != generation_) return;
        }
        if (auto current = of(model)) store_if_due(*current, *derived, model, rows);
      },
      kStoreDelay);
}

void DenseAnnSet::request_sync(const VectorCacheKey& key, std::shared_ptr<const VectorIndex> index,
                               std::shared_ptr<DerivedStore> derived, bool only_if_new) {
  // A forked child would build on the posting thread: it searches what it inherited.
  if (worker_.forked()) return;
  const bool want = wanted(index->rows());
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    const bool present = anns_.contains(key.model);
    if (!want && !present) return;
    if (only_if_new && present) return;
    generation = generation_;
  }
  worker_.post(
      "sync " + key.model,
      [this, key, index = std::move(index), derived = std::move(derived), want, generation] {
        {
          std::lock_guard lock(mu_);
          if (generation != generation_) return;
          if (!want) {
            anns_.erase(key.model);
            return;
          }
        }
        sync(key, *index, std::move(derived), generation);
      },
      kSyncDelay);
}

void DenseAnnSet::request_rebase(const VectorCacheKey& key,
                                 std::shared_ptr<const VectorIndex> index) {
  if (worker_.forked()) return;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (!anns_.contains(key.model)) return;
    generation = generation_;
  }
  worker_.post("rebase " + key.model, [this, key, index = std::move(index), generation] {
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) return;
    }
    if (auto ann = of(key.model)) ann->rebase(key, *index);
  });
}

std::optional<std::vector<LaneHit>> DenseAnnSet::search(const VectorCacheKey& key,
                                                        std::span<const float> query, size_t k,
                                                        const std::vector<StableId>* allowed) const {
  auto ann = of(key.model);
  if (!ann) return std::nullopt;
  return ann->search(key, query, k, allowed);
}

bool DenseAnnSet::synced_to(const VectorCacheKey& key) const {
  auto ann = of(key.model);
  return ann && ann->synced_to(key);
}

uint64_t DenseAnnSet::builds() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [model, ann] : anns_) n += ann->builds();
  return n;
}

uint64_t DenseAnnSet::updates() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [model, ann] : anns_) n += ann->updates();
  return n;
}

void DenseAnnSet::wait_idle() { worker_.wait_idle(); }

void DenseAnnSet::discard() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    for (const auto& [model, ann] : anns_) ann->cancel();
  }
  worker_.drop_queued();
  decltype(anns_) dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  dropped.swap(anns_);
}

}  // namespace vesk
