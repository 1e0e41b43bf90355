// VectorIndexCache: dense-lane indexes kept between retrievals of one repository, so a
// retrieval against a commit whose index was already built does not scan the node map
// again. An entry is keyed by what fixes the index's content: the head commit's node-map
// root, its embedding-sidecar root (absent when the commit has none) and the model. Equal
// keys mean equal trees, so an entry can never be stale.
//
// A miss does not always scan either: when the cache holds an index for the same model
// built for another commit (typically the previous head, right after a commit), the new
// index is derived from it by reading only the changed nodes (retrieve/vector_derive.h),
// sharing the untouched row segments; the result equals a full build exactly. Only
// entries that came out of a build or a derivation seed one (they carry the origin it
// needs); indexes stored by `put` without an origin never do.
//
// Bound: at most kMaxEntries (2) indexes are held; a new entry evicts the least recently
// used one. An index holds rows x dim 32-bit floats (about 150 MiB at 100k rows of 384),
// so the bound is kept small on purpose. Two entries are also what a derivation needs:
// the previous head's index stays while the new head's one is made from it. A derived
// index shares its untouched segments with its base, so the two together take little
// more memory than one.
//
// Persisted copies: when the store keeps derived data (Blockstore::derived_store), a
// miss first looks for the index's persisted copy (retrieve/vector_persist.h) and, when
// there is a whole one, uses it read in place; an index that had to be built or derived
// is written there and then used read in place as well, so warm and cold retrievals scan
// the same records. A copy's origin list (what a derivation needs) is read only by the
// derivation after the next commit, not by the retrieval that loads the copy; a damaged
// origin list is found then, and the index built afresh with its records written again.
// A miss with no index of the model in memory (a process that commits before its first
// retrieval) looks for the stored copy of the nearest ancestor of the head (its parent
// first; retrieve/vector_ancestor.h) and derives from that copy as from a cached index;
// the new copy replaces the ancestor's whether it was derived or, when the derivation
// declines, built. Writing a derived index's copy removes the copy of the index it was
// derived from (records the new one shares stay), and every write of a copy removes the
// records no stored copy lists any more. A copy that turns out damaged during a
// scan is dropped from the cache and rewritten from a fresh build (vector_search_for).
// Failures to write a copy are ignored: the index stays in memory.
//
// Only successful builds are stored: a build that fails is attempted again by the next
// retrieval and fails there too. With VESK_DEBUG_VEC set, `vector_index_for` builds
// afresh every time (so each retrieval writes its diagnostics) and leaves the cache
// alone (it neither derives nor stores).
//
// The lookups at the end are made in steps (copy, derive, build, persist) by
// retrieve/vector_index_for.h.
//
// Background caches (made with `background` set; a Python Repo's is one) keep the
// making of indexes off the users' queries, on one worker thread of the cache
// (retrieve/dense_worker.h):
// - after a commit, `prepare` queues the making of the new head's index for the models
//   the commit embedded and every model the cache holds an index of (a newer head
//   replaces an older one still queued), so the next retrieval finds it made;
// - a made index is cached in memory at once and its stored copy written by the worker
//   afterwards, once no newer index of its model came for a moment (a newer one's write
//   replaces it: an ingest writes one copy, at its end); once written, the copy's pages
//   are mapped (one scan of it) and the copy replaces the in-memory index in the cache,
//   unless that entry changed meanwhile.
// A lookup that misses on a key another thread is making waits for that thread and
// takes its index, so an index is made once. `clear`, `wait_idle` and destruction let
// every queued job run first.
//
// Background caches also keep an approximate index (retrieve/dense_ann.h) of every model
// whose dense index holds at least `ann_threshold` rows, made and brought up to date on a
// worker of its own after each commit; vector_search_for answers from it when it was
// brought to the index searched, and scans exactly otherwise. Where the store keeps
// derived data the approximate index is stored there too, and a new cache starts from it.
//
// Thread-safe: every member may be called from any number of threads at once (except
// from the worker's own jobs: wait_idle and clear). Indexes handed out are immutable
// and shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/commit.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/blockstore.h"

namespace vesk {

class DenseAnnSet;
class DenseWorker;
struct PersistedCopy;

// A cache that has no index for a model derives it from the stored copy of the nearest
// ancestor of the head; it reads at most this many commits looking for one (a commit
// read and a key hashed each: a few milliseconds in all when none of them has a copy).
inline constexpr size_t kAncestorsSearched = 256;

// The rows a model's dense index needs before a background cache keeps an approximate
// index of it, unless set otherwise: below it an exact scan takes a few milliseconds.
inline constexpr size_t kDefaultAnnThreshold = 200'000;

struct VectorCacheKey {
  Cid nodes;
  std::optional<Cid> embeddings;
  std::string model;
  friend bool operator==(const VectorCacheKey&, const VectorCacheKey&) = default;
};

// The key of `head`'s index for `model`.
VectorCacheKey vector_cache_key(const Commit& head, std::string_view model);

class VectorIndexCache {
 public:
  static constexpr size_t kMaxEntries = 2;

  struct Entry {
    VectorCacheKey key;
    std::shared_ptr<const VectorIndex> index;
    // Null: cannot seed a derivation. Without its list (embedding_keys null) when the
    // index came from a persisted copy: the list is read from the copy when needed.
    std::shared_ptr<const VectorIndexOrigin> origin;
  };

  // `segment_bits` is the row layout of the indexes this cache builds
  // (vector_index.h); tests choose small segments with it. `background`: see above.
  explicit VectorIndexCache(unsigned segment_bits = kSegmentBits, bool background = false);
  ~VectorIndexCache();

  unsigned segment_bits() const { return segment_bits_; }
  bool background() const { return worker_ != nullptr; }
  // Queues the making of `head`'s index (read from `store`) for each of `models` and for
  // every model the cache holds an index of. Does nothing in a cache without background.
  // REQUIRES: store and head not null.
  void prepare(std::shared_ptr<const Blockstore> store, std::shared_ptr<const Commit> head,
               std::vector<std::string> models);
  // Returns once the workers have nothing queued or running (at once without background).
  void wait_idle();
  // Rows a model's dense index needs for an approximate index (0: none; a cache without
  // background never makes one). Default: 200,000.
  void set_ann_threshold(size_t rows);
  size_t ann_threshold() const;
  // Whether the approximate index of key.model answers for `key`'s index now.
  bool ann_synced_to(const VectorCacheKey& key) const;
  // Approximate indexes built afresh, and brought to a new index by its differences.
  uint64_t ann_builds() const;
  uint64_t ann_updates() const;
  // The models of the cached indexes, each once, in order.
  std::vector<std::string> models() const;
  // The cached index for `key` (now the most recently used), or null.
  std::shared_ptr<const VectorIndex> find(const VectorCacheKey& key);
  // Stores `index` under `key`, replacing an entry of that key; evicts the least
  // recently used entry beyond kMaxEntries. REQUIRES: index not null; `origin`, when
  // given, describes the build of exactly this index for exactly this key.
  void put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index,
           std::shared_ptr<const VectorIndexOrigin> origin = nullptr);
  // Removes the entry of `key`, if any.
  void erase(const VectorCacheKey& key);
  // Lets the worker's queued jobs run, then removes every entry (and with them the
  // stores their indexes read from) and every approximate index (a build running is
  // stopped, not waited for).
  void clear();
  // For a purge, after which nothing made from the state before may be written: drops
  // the worker's queued jobs unrun, waits for the running one, makes every job posted
  // before this call do nothing, and removes every entry.
  void discard();
  // The most recently used entry for `model` that carries an origin, or nothing.
  std::optional<Entry> derivation_base(std::string_view model) const;
  size_t size() const;

  // How the misses of `vector_index_for` were served, since the cache was made.
  uint64_t full_builds() const { return full_builds_.load(std::memory_order_relaxed); }
  uint64_t derivations() const { return derivations_.load(std::memory_order_relaxed); }
  // Misses served by a persisted copy.
  uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  // The making of an index stores and reads each entry's persisted copy, and counts the
  // misses (retrieve/vector_cache_internal.h).
  friend class VectorCacheInternal;
  struct Slot;  // an entry and its persisted copy

  void put_slot(Slot slot);
  std::optional<Slot> base_slot(std::string_view model) const;
  std::optional<Slot> slot_of(const VectorCacheKey& key) const;
  // Puts `slot` in the place of the entry of its key when that entry still holds
  // `expected`; otherwise drops it. Returns whether it was put.
  bool swap_slot(const VectorIndex* expected, Slot slot);
  void note_written(const VectorCacheKey& key, std::shared_ptr<const PersistedCopy> copy);
  std::shared_ptr<const PersistedCopy> written_copy(const VectorCacheKey& key) const;
  std::shared_ptr<const PersistedCopy> last_written(std::string_view model) const;
  // The stored copy a queued write of `model` replaces, kept apart so that a newer write
  // that supersedes the queued one replaces it instead.
  void note_pending_replacement(const std::string& model, std::shared_ptr<const PersistedCopy> copy);
  std::shared_ptr<const PersistedCopy> take_pending_replacement(const std::string& model);
  // Posts `job` to the worker under the current epoch (it does nothing once discard()
  // ran). REQUIRES: a background cache.
  void post_job(std::string key, std::function<void()> job,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Marks `key` as being made by the calling thread, after waiting while another thread
  // makes it; end_making releases it.
  void begin_making(const VectorCacheKey& key);
  void end_making(const VectorCacheKey& key);

  const unsigned segment_bits_;
  mutable std::mutex mu_;
  std::condition_variable made_;  // a key left making_
  std::list<Slot> slots_;  // MRU first
  std::vector<VectorCacheKey> making_;  // keys some thread is making now
  // The last copies the worker wrote, by key (at most kRecentCopies): a copy written
  // after its index left the cache is still the one the next copy replaces.
  static constexpr size_t kRecentCopies = 8;
  std::deque<std::pair<VectorCacheKey, std::shared_ptr<const PersistedCopy>>> written_;
  std::map<std::string, std::shared_ptr<const PersistedCopy>> pending_replaced_;
  std::atomic<uint64_t> full_builds_{0};
  std::atomic<uint64_t> derivations_{0};
  std::atomic<uint64_t> loads_{0};
  // How long the worker's last copy write took, in milliseconds.
  std::atomic<int64_t> last_write_ms_{0};
  // Bumped by discard(): a job posted under another epoch does nothing.
  std::atomic<uint64_t> epoch_{0};
  // Null without background. Outlives worker_, whose jobs announce indexes to it.
  std::unique_ptr<DenseAnnSet> ann_;
  // Last member: destroyed first, its queued jobs run while the rest still stands.
  std::unique_ptr<DenseWorker> worker_;
};

// The dense index of `head` for `model`: from `cache` when present there, otherwise
// derived from the cache's most recent index for `model` (or, when the cache has none,
// from the nearest ancestor's stored copy) when that is possible (derive_vector_index),
// otherwise built (build_vector_index); a new index is stored.
// With a cache, a persisted copy is used and written as described above. A null `cache`,
// or diagnostics switched on (VESK_DEBUG_VEC, read here), always builds afresh (and
// touches no persisted copy). Errors are build_vector_index's (a derivation never fails:
// it declines and a build runs; persisted copies never fail: they are rebuilt).
[[nodiscard]] Result<std::shared_ptr<const VectorIndex>> vector_index_for(
    VectorIndexCache* cache, const Blockstore& store, const Commit* head,
    std::string_view model);

// vector_index_for, then vector_search on the index with `query` and `k` (or
// vector_search_within when `allowed` is given: only those ids, ascending). When the scan
// finds a persisted copy damaged, the entry is dropped, the index is built afresh from
// the repository, its copy rewritten, and the search runs again on it: the hits are
// always those of a fresh build. `debug`: whether diagnostics are on, as the caller read
// VESK_DEBUG_VEC; absent: read here. `versions`, when given, receives the node version of
// each hit where the index knows it (node_versions).
// Errors are vector_index_for's and vector_search's.
[[nodiscard]] Result<std::vector<LaneHit>> vector_search_for(VectorIndexCache* cache,
                                                           const Blockstore& store,
                                                           const Commit* head,
                                                           std::string_view model,
                                                           std::span<const float> query, size_t k,
                                                           const std::vector<StableId>* allowed =
                                                               nullptr,
                                                           std::optional<bool> debug =
                                                               std::nullopt,
                                                           std::vector<std::optional<Cid>>*
                                                               versions = nullptr);

}  // namespace vesk
