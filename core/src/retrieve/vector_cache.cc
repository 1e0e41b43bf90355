/*
 * VectorIndexCache keeps a short most-recently-used list of dense indexes, keyed by node-map root,
 * sidecar root and model. It also keeps a bounded list of recently written persisted copies and a
 * per-model pending replacement, all under mu_. With `background`, a worker runs prepare jobs and
 * an ANN set is synced to the indexes they produce; without it both are null and those calls do
 * nothing. An epoch makes jobs queued before discard into no-ops. begin_making and end_making
 * serialise the making of one key. Slots and copies taken out are moved into locals declared
 * before the lock, so they are destroyed after unlocking.
 */
#include "vesk/retrieve/vector_cache.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "retrieve/dense_ann_set.h"
#include "retrieve/dense_worker.h"
#include "retrieve/vector_cache_internal.h"

namespace vesk {

VectorCacheKey vector_cache_key(const Commit& head, std::string_view model) {
  // The key uses tree roots, not the commit id, so commits with equal trees share an entry.
  return VectorCacheKey{head.nodes, head.embeddings, std::string(model)};
}

VectorIndexCache::VectorIndexCache(unsigned segment_bits, bool background)
    : segment_bits_(segment_bits),
      ann_(background ? std::make_unique<DenseAnnSet>() : nullptr),
      worker_(background ? std::make_unique<DenseWorker>() : nullptr) {}

VectorIndexCache::~VectorIndexCache() = default;

void VectorIndexCache::prepare(std::shared_ptr<const Blockstore> store,
                               std::shared_ptr<const Commit> head,
                               std::vector<std::string> models) {
  // worker_ and ann_ are both set or both null, so ann_ is non-null inside the jobs.
  if (!worker_) return;
  std::set<std::string> all(std::make_move_iterator(models.begin()),
                            std::make_move_iterator(models.end()));
  // Models already cached are prepared too. The set removes duplicates.
  for (auto& model : this->models()) all.insert(std::move(model));
  for (const auto& model : all) {
    // The job holds shared_ptrs, so the store and head outlive this call.
    post_job("prepare " + model, [this, store, head, model] {
      auto index = vector_index_for(this, *store, head.get(), model);
      if (index) ann_->request_sync(vector_cache_key(*head, model), *index, store->derived_store());
    });
  }
}

void VectorIndexCache::post_job(std::string key, std::function<void()> job,
                                std::chrono::milliseconds delay) {
  // The epoch is captured at posting time. If discard bumps it before the job runs, the job does
  // nothing.
  worker_->post(
      std::move(key),
      [this, epoch = epoch_.load(), job = std::move(job)] {
        if (epoch_.load() == epoch) job();
      },
      delay);
}

void VectorIndexCache::discard() {
  // The epoch is bumped first, so a queued job that starts before drop_queued takes effect is
  // still skipped. Running jobs are not waited for, unlike in clear.
  epoch_.fetch_add(1);
  if (worker_) worker_->drop_queued();
  if (ann_) ann_->discard();
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  evicted.swap(slots_);
  written_.clear();
  pending_replaced_.clear();
}

void VectorIndexCache::wait_idle() {
  if (worker_) worker_->wait_idle();
  if (ann_) ann_->wait_idle();
}

void VectorIndexCache::set_ann_threshold(size_t rows) {
  if (ann_) ann_->set_threshold(rows);
}

size_t VectorIndexCache::ann_threshold() const { return ann_ ? ann_->threshold() : 0; }

bool VectorIndexCache::ann_synced_to(const VectorCacheKey& key) const {
  return ann_ && ann_->synced_to(key);
}

uint64_t VectorIndexCache::ann_builds() const { return ann_ ? ann_->builds() : 0; }
uint64_t VectorIndexCache::ann_updates() const { return ann_ ? ann_->updates() : 0; }

std::vector<std::string> VectorIndexCache::models() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    // The list can name a model several times, so it is sorted and deduplicated below.
    for (const auto& s : slots_) out.push_back(s.entry.key.model);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns a copy and leaves recency unchanged, unlike find.
std::optional<VectorIndexCache::Slot> VectorIndexCache::slot_of(const VectorCacheKey& key) const {
  std::lock_guard lock(mu_);
  for (const auto& s : slots_)
    if (s.entry.key == key) return s;
  return std::nullopt;
}

// Compare-and-swap: the slot is replaced only if it still holds `expected`. It returns false if
// the slot was evicted or replaced in the meantime.
bool VectorIndexCache::swap_slot(const VectorIndex* expected, Slot slot) {
  std::optional<Slot> old;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    if (s.entry.key == slot.entry.key && s.entry.index.get() == expected) {
      old.emplace(std::move(s));
      s = std::move(slot);
      return true;
    }
  }
  return false;
}

void VectorIndexCache::note_written(const VectorCacheKey& key,
                                    std::shared_ptr<const PersistedCopy> copy) {
  std::shared_ptr<const PersistedCopy> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  written_.emplace_back(key, std::move(copy));
  // At most kRecentCopies are kept, and the oldest is dropped first.
  if (written_.size() > kRecentCopies) {
    dropped = std::move(written_.front().second);
    written_.pop_front();
  }
}

std::shared_ptr<const PersistedCopy> VectorIndexCache::written_copy(
    const VectorCacheKey& key) const {
  std::lock_guard lock(mu_);
  // Searching newest first returns the latest copy of a key written more than once.
  for (auto it = written_.rbegin(); it != written_.rend(); ++it)
    if (it->first == key) return it->second;
  return nullptr;
}

std::shared_ptr<const PersistedCopy> VectorIndexCache::last_written(std::string_view model) const {
  std::lock_guard lock(mu_);
  for (auto it = written_.rbegin(); it != written_.rend(); ++it)
    if (it->first.model == model) return it->second;
  return nullptr;
}

void VectorIndexCache::note_pending_replacement(const std::string& model,
                                                std::shared_ptr<const PersistedCopy> copy) {
  std::shared_ptr<const PersistedCopy> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  // Only one pending copy is kept per model, and the previous one is released after unlocking.
  dropped = std::exchange(pending_replaced_[model], std::move(copy));
}

std::shared_ptr<const PersistedCopy> VectorIndexCache::take_pending_replacement(
    const std::string& model) {
  std::lock_guard lock(mu_);
  auto it = pending_replaced_.find(model);
  // Taking removes the entry, so each pending replacement is handed out at most once.
  if (it == pending_replaced_.end()) return nullptr;
  auto copy = std::move(it->second);
  pending_replaced_.erase(it);
  return copy;
}

void VectorIndexCache::begin_making(const VectorCacheKey& key) {
  std::unique_lock lock(mu_);
  // Blocks while another thread is making the same key. Each begin_making must be matched by
  // end_making, or waiters on that key block forever.
  made_.wait(lock, [&] { return std::find(making_.begin(), making_.end(), key) == making_.end(); });
  making_.push_back(key);
}

void VectorIndexCache::end_making(const VectorCacheKey& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = std::find(making_.begin(), making_.end(), key); it != making_.end())
      making_.erase(it);
  }
  // Every waiter wakes and rechecks its own key.
  made_.notify_all();
}

std::shared_ptr<const VectorIndex> VectorIndexCache::find(const VectorCacheKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == key) {
      // A hit moves to the front, so put_slot evicts the least recently found or put entry.
      slots_.splice(slots_.begin(), slots_, it);
      return slots_.front().entry.index;
    }
  }
  return nullptr;
}

std::optional<VectorIndexCache::Slot> VectorIndexCache::base_slot(std::string_view model) const {
  std::lock_guard lock(mu_);
  // The first slot in recency order that has an origin. Entries put without an origin cannot serve
  // as a base.
  for (const auto& s : slots_)
    if (s.entry.origin && s.entry.key.model == model) return s;
  return std::nullopt;
}

std::optional<VectorIndexCache::Entry> VectorIndexCache::derivation_base(
    std::string_view model) const {
  auto slot = base_slot(model);
  if (!slot) return std::nullopt;
  return std::move(slot->entry);
}

void VectorIndexCache::erase(const VectorCacheKey& key) {
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == key) {
      evicted.splice(evicted.end(), slots_, it);
      return;
    }
  }
}

void VectorIndexCache::clear() {
  // Unlike discard, this waits for the worker to go idle and leaves the epoch unchanged.
  if (worker_) worker_->wait_idle();
  if (ann_) ann_->discard();
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  evicted.swap(slots_);
  written_.clear();
  pending_replaced_.clear();
}

void VectorIndexCache::put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index,
                           std::shared_ptr<const VectorIndexOrigin> origin) {
  put_slot(Slot{Entry{std::move(key), std::move(index), std::move(origin)}, nullptr});
}

void VectorIndexCache::put_slot(Slot slot) {
  decltype(slots_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  // An existing slot for the key is replaced, not duplicated.
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->entry.key == slot.entry.key) {
      evicted.splice(evicted.end(), slots_, it);
      break;
    }
  }
  slots_.push_front(std::move(slot));
  // Past kMaxEntries, slots are evicted from the tail, the least recently used end.
  while (slots_.size() > kMaxEntries)
    evicted.splice(evicted.end(), slots_, std::prev(slots_.end()));
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vesk
