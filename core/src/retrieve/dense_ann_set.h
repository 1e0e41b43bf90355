// DenseAnnSet: the approximate indexes of a background dense-index cache, one per model
// (retrieve/dense_ann.h), and the worker thread that builds and updates them, apart from
// the cache's own worker so that a long build never holds back the making of a new
// head's exact index.
//
// A model gets an approximate index once its dense index holds at least `threshold`
// rows (0: never). `request_sync` queues bringing it to a new dense index; requests of
// one model replace each other while queued and wait until none came for a moment (an
// ingest commits many heads in a row; only the last is worth following).
//
// Where the store keeps derived data (a repository file), each model's index is stored
// there (dense_ann_codec.h) after it is built, and again once a hundredth of its rows
// changed since and no update came for a while; a process without it in memory starts
// from the stored one (brought to the head by the rows that differ) instead of building.
//
// Thread-safe: every member may be called from any thread (wait_idle and discard not
// from the worker's own jobs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "retrieve/dense_ann.h"
#include "retrieve/dense_worker.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {

class DenseAnnSet {
 public:
  explicit DenseAnnSet(size_t threshold = kDefaultAnnThreshold);
  ~DenseAnnSet();

  size_t threshold() const;
  void set_threshold(size_t threshold);
  // Whether a dense index of `rows` rows gets an approximate index.
  bool wanted(size_t rows) const;

  // Queues bringing the approximate index of key.model to `index` (the dense index of
  // `key`); one below the threshold drops the model's approximate index instead.
  // `only_if_new`: only when the model has no approximate index yet (a search of a
  // past state must not pull the index away from the head).
  // `derived`: the store's derived data, or null.
  void request_sync(const VectorCacheKey& key, std::shared_ptr<const VectorIndex> index,
                    std::shared_ptr<DerivedStore> derived, bool only_if_new = false);
  // Queues DenseAnn::rebase of key.model's approximate index.
  void request_rebase(const VectorCacheKey& key, std::shared_ptr<const VectorIndex> index);
  // DenseAnn::search of key.model's approximate index; nothing without one.
  std::optional<std::vector<LaneHit>> search(const VectorCacheKey& key,
                                             std::span<const float> query, size_t k,
                                             const std::vector<StableId>* allowed) const;
  bool synced_to(const VectorCacheKey& key) const;
  // Sums over the models of DenseAnn::builds and updates.
  uint64_t builds() const;
  uint64_t updates() const;

  // Returns once the worker has nothing queued or running.
  void wait_idle();
  // Drops the queued jobs unrun, stops the running one at its next segment and waits
  // for it, and forgets every index (a purge or a close: nothing made from the state
  // before may stay, and nobody waits for a build). Destruction does the same.
  void discard();

 private:
  std::shared_ptr<DenseAnn> of(const std::string& model) const;
  std::shared_ptr<DenseAnn> make(const std::string& model);
  // The worker's part of request_sync (posted under `generation`).
  void sync(const VectorCacheKey& key, const VectorIndex& index,
            std::shared_ptr<DerivedStore> derived, uint64_t generation);

  mutable std::mutex mu_;
  size_t threshold_;
  std::map<std::string, std::shared_ptr<DenseAnn>> anns_;
  uint64_t generation_ = 0;  // bumped by discard: older jobs do nothing
  // Last member: destroyed first, its queued jobs run while the rest still stands.
  DenseWorker worker_;
};

}  // namespace vesk
