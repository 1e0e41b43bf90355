#include "vesk/retrieve/vector_cache.h"

#include "retrieve/scoped_lanes.h"
#include "retrieve/vector_ancestor.h"
#include "retrieve/vector_derive.h"
#include "retrieve/vector_persist.h"
#include "util/trace.h"

namespace vesk {

VectorCacheKey vector_cache_key(const Commit& head, std::string_view model) {
  return VectorCacheKey{head.nodes, head.embeddings, std::string(model)};
}

std::shared_ptr<const VectorIndex> VectorIndexCache::find(const VectorCacheKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().index;
    }
  }
  return nullptr;
}

std::optional<VectorIndexCache::Entry> VectorIndexCache::derivation_base(
    std::string_view model) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.origin && e.key.model == model) return e;
  return std::nullopt;
}

void VectorIndexCache::erase(const VectorCacheKey& key) {
  decltype(entries_) evicted;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      evicted.splice(evicted.end(), entries_, it);
      return;
    }
  }
}

void VectorIndexCache::clear() {
  decltype(entries_) evicted;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  evicted.swap(entries_);
}

void VectorIndexCache::put(VectorCacheKey key, std::shared_ptr<const VectorIndex> index,
                           std::shared_ptr<const VectorIndexOrigin> origin,
                           std::shared_ptr<const PersistedCopy> copy) {
  // The evicted indexes are released after the lock is dropped.
  decltype(entries_) evicted;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      evicted.splice(evicted.end(), entries_, it);
      break;
    }
  }
  entries_.push_front(
      Entry{std::move(key), std::move(index), std::move(origin), std::move(copy)});
  while (entries_.size() > kMaxEntries) evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// Builds, or derives from the cache's base, the index of `head`; persists it when the
// store keeps derived data (read in place from then on) and stores it in the cache.
// `rewrite`: a persisted copy was found damaged; build afresh and replace its records.
Result<std::shared_ptr<const VectorIndex>> make_index(VectorIndexCache& cache,
                                                      const Blockstore& store,
                                                      const Commit& head, std::string_view model,
                                                      VectorCacheKey key, bool rewrite) {
  const std::shared_ptr<DerivedStore> derived = store.derived_store();
  // Where the time goes, for a trace sink: how the index was made, microseconds per step.
  TraceSpan span("dense_index", "vesk::retrieve", TraceLevel::kDebug);
  PhaseTimer step(span);
  // Stores a new index with what a later derivation needs, and hands it out.
  auto keep = [&](VectorIndex built, VectorIndexOrigin origin, const PersistedCopy* replaced,
                  const std::vector<NodeEmbeddingKey>* replaced_origin) {
    if (derived) {
      auto persisted =
          persist_index(derived, key, built, origin, replaced, rewrite, replaced_origin);
      step("persist_us");
      if (persisted) {
        auto index = std::make_shared<const VectorIndex>(std::move(persisted->index));
        cache.put(std::move(key), index,
                  std::make_shared<const VectorIndexOrigin>(std::move(persisted->origin)),
                  std::move(persisted->copy));
        return std::shared_ptr<const VectorIndex>(std::move(index));
      }
    }
    auto index = std::make_shared<const VectorIndex>(std::move(built));
    cache.put(std::move(key), index, std::make_shared<const VectorIndexOrigin>(std::move(origin)));
    return std::shared_ptr<const VectorIndex>(std::move(index));
  };
  bool damaged = false;
  std::shared_ptr<const PersistedCopy> damaged_base;  // a copy whose origin list is damaged
  std::shared_ptr<const PersistedCopy> ancestor_copy;  // an ancestor's, found in the store
  if (!rewrite) {
    auto loaded = load_persisted_index(derived, key, cache.segment_bits(), &damaged);
    step("load_copy_us");
    if (loaded) {
      span.record("made_by", std::string("copy"));
      cache.count_load();
      auto index = std::make_shared<const VectorIndex>(std::move(loaded->index));
      // Its origin list stays in the store until a derivation asks for it.
      std::shared_ptr<const VectorIndexOrigin> origin;
      if (loaded->copy->has_origin)
        origin = std::make_shared<const VectorIndexOrigin>(std::move(loaded->origin));
      cache.put(std::move(key), index, std::move(origin), std::move(loaded->copy));
      return index;
    }
    rewrite = damaged;
    std::optional<VectorIndexCache::Entry> base;
    if (!damaged) base = cache.derivation_base(model);
    if (!damaged && !base) {
      // Nothing in memory (a process that committed before its first retrieval): the
      // stored copy of the nearest ancestor, which the new copy replaces however it is made.
      auto found = find_ancestor_copy(store, derived, head, model, cache.segment_bits());
      step("find_ancestor_us");
      if (found && !found->persisted) {  // damaged: the index is built and replaces it
        auto manifest_only = std::make_shared<PersistedCopy>();
        manifest_only->manifest = std::move(found->manifest);
        ancestor_copy = std::move(manifest_only);
      } else if (found) {
        PersistedIndex& persisted = *found->persisted;
        ancestor_copy = persisted.copy;
        if (ancestor_copy->has_origin)
          base = VectorIndexCache::Entry{
              std::move(found->key), std::make_shared<const VectorIndex>(std::move(persisted.index)),
              std::make_shared<const VectorIndexOrigin>(std::move(persisted.origin)),
              ancestor_copy};
      }
    }
    std::shared_ptr<const VectorIndexOrigin> base_origin;
    if (base) {
      base_origin = base->origin;
      if (!base_origin->embedding_keys && base->copy) {
        // A copy's origin list, read now; damaged records are written again below.
        VectorIndexOrigin full{base_origin->dim_source, load_persisted_origin(derived, *base->copy)};
        step("load_origin_us");
        if (full.embedding_keys) {
          base_origin = std::make_shared<const VectorIndexOrigin>(std::move(full));
        } else {
          rewrite = true;
          damaged_base = base->copy;  // removed when the new copy is written
        }
      }
    }
    if (base && base_origin->embedding_keys) {
      auto derived_index = derive_vector_index(store, *base->index, *base_origin,
                                               base->key.nodes, base->key.embeddings, head);
      step("derive_us");
      if (derived_index) {
        span.record("made_by", std::string(ancestor_copy ? "derivation from a stored copy"
                                                         : "derivation"));
        cache.count_derivation();
        return keep(std::move(derived_index->index), std::move(derived_index->origin),
                    base->copy.get(), base_origin->embedding_keys.get());
      }
    }
  }
  VectorIndexOrigin origin;
  // Only reached with diagnostics off (vector_index_for builds afresh otherwise).
  VESK_TRY(built, build_vector_index(store, &head, model, &origin, cache.segment_bits(), false));
  step("build_us");
  span.record("made_by", std::string("build"));
  cache.count_full_build();
  return keep(std::move(built), std::move(origin),
              damaged_base ? damaged_base.get() : ancestor_copy.get(), nullptr);
}

}  // namespace

Result<std::shared_ptr<const VectorIndex>> vector_index_for(VectorIndexCache* cache,
                                                            const Blockstore& store,
                                                            const Commit* head,
                                                            std::string_view model,
                                                            std::optional<bool> debug_setting) {
  const bool debug = debug_setting ? *debug_setting : vector_debug_enabled();
  if (cache == nullptr || head == nullptr || debug) {
    VESK_TRY(built, build_vector_index(store, head, model, nullptr, kSegmentBits, debug));
    return std::make_shared<const VectorIndex>(std::move(built));
  }
  VectorCacheKey key = vector_cache_key(*head, model);
  if (auto hit = cache->find(key)) return hit;
  return make_index(*cache, store, *head, model, std::move(key), false);
}

Result<std::vector<LaneHit>> vector_search_for(VectorIndexCache* cache, const Blockstore& store,
                                               const Commit* head, std::string_view model,
                                               std::span<const float> query, size_t k,
                                               const std::vector<StableId>* allowed,
                                               std::optional<bool> debug,
                                               std::vector<std::optional<Cid>>* versions) {
  auto search = [&](const VectorIndex& index) -> Result<std::vector<LaneHit>> {
    auto hits = allowed ? vector_search_within(index, query, k, *allowed)
                        : vector_search(index, query, k);
    if (hits && versions) *versions = node_versions(index, *hits);
    return hits;
  };
  VESK_TRY(index, vector_index_for(cache, store, head, model, debug));
  auto hits = search(*index);
  if (hits || !index->reads_in_place() || cache == nullptr || head == nullptr) return hits;
  // The copy's records are damaged (or went away): rebuild from the repository.
  VectorCacheKey key = vector_cache_key(*head, model);
  cache->erase(key);
  VESK_TRY(rebuilt, make_index(*cache, store, *head, model, std::move(key), true));
  return search(*rebuilt);
}

}  // namespace vesk
