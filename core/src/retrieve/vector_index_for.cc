#include "retrieve/vector_index_for.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "retrieve/scoped_lanes.h"
#include "retrieve/vector_ancestor.h"
#include "retrieve/vector_build.h"
#include "retrieve/vector_cache_internal.h"
#include "retrieve/vector_derive.h"
#include "retrieve/vector_persist.h"
#include "util/trace.h"

namespace vesk {
namespace {

using Slot = VectorCacheInternal::Slot;

// One miss of the cache: what every step reads, and the trace of how the index was made.
struct Miss {
  // REQUIRES: lookup.cache and lookup.head set; `cache_key` is the head's.
  Miss(const DenseLookup& lookup, VectorCacheKey cache_key)
      : cache(*lookup.cache),
        store(lookup.store),
        head(*lookup.head),
        model(lookup.model),
        key(std::move(cache_key)),
        derived(lookup.store.derived_store()) {}

  VectorIndexCache& cache;
  const Blockstore& store;
  const Commit& head;
  std::string_view model;
  const VectorCacheKey key;
  const std::shared_ptr<DerivedStore> derived;  // null: the store keeps no copies
  // Where the time goes, for a trace sink: how the index was made, microseconds per step.
  TraceSpan span{"dense_index", "vesk::retrieve", TraceLevel::kDebug};
  PhaseTimer step{span};
};

// What a derivation or a build starts from, once the head's own copy is ruled out.
struct Plan {
  // A copy was found damaged: the new copy's records are all written again.
  bool rewrite = false;
  // The index to derive from; nothing: build.
  std::optional<Slot> base;
  // Whether `base` is an ancestor's stored copy rather than the cache's index.
  bool base_is_stored_copy = false;
  // The stored copy a built index replaces; null: none.
  std::shared_ptr<const PersistedCopy> replaced;
  // The key of a base without a copy yet, whose copy (written later by a background
  // cache) a built index replaces.
  std::optional<VectorCacheKey> replaced_key;
};

// The stored copy a new copy supersedes, and how it is written.
struct Replacement {
  std::shared_ptr<const PersistedCopy> copy;
  // `copy`'s origin list, if known.
  std::shared_ptr<const std::vector<NodeEmbeddingKey>> origin;
  bool rewrite = false;
  // The key of the cached index the new one was derived from, when that index had no
  // copy yet: a background cache writes its copy later, and that copy is the one the
  // new copy replaces.
  std::optional<VectorCacheKey> base_key;
};

// How long a background copy write waits for a newer index of its model to replace it:
// this, or twice as long as the last copy write took, if longer (a large index's copy
// takes seconds to write, longer than an ingest's commits are apart, and each write of
// an ingest's copy rewrites most of it).
constexpr std::chrono::milliseconds kPersistDelay{250};

// Reads every record of a copy just written once, so that its pages are mapped before
// a user's scan reaches them.
void map_pages(const VectorIndex& index) {
  if (index.rows() == 0 || index.dim == 0) return;
  std::vector<float> zeros(index.dim, 0.0f);
  (void)vector_search(index, zeros, 1);
}

// What a background copy write replaces, decided when it runs: the copy a superseded
// write was to replace, else the base's copy (written since the derivation), else, when
// the base's write was superseded by this one, the model's last copy the worker wrote.
// The base's origin list is known to be the replaced copy's only when that copy is the
// base's own; otherwise every origin run is written afresh.
void resolve_replacement(VectorIndexCache& cache, const std::string& model,
                         Replacement& replacing) {
  replacing.copy = VectorCacheInternal::take_pending_replacement(cache, model);
  bool base_copy = false;
  if (!replacing.copy && replacing.base_key) {
    if (auto base = VectorCacheInternal::slot_of(cache, *replacing.base_key))
      replacing.copy = base->copy;
    if (!replacing.copy)
      replacing.copy = VectorCacheInternal::written_copy(cache, *replacing.base_key);
    base_copy = replacing.copy != nullptr;
    if (!replacing.copy) replacing.copy = VectorCacheInternal::last_written(cache, model);
  }
  if (!base_copy) replacing.origin = nullptr;
}

// Persist, on a background cache's worker: writes the copy of `index` (cached in memory
// under `key` meanwhile), maps its pages, and puts the copy in the place of the
// in-memory index unless the entry changed since.
void persist_in_background(Miss& miss, std::shared_ptr<const VectorIndex> index,
                           std::shared_ptr<const VectorIndexOrigin> origin,
                           Replacement replacing) {
  // One write per model once the made indexes stop coming (an ingest commits many heads
  // in a row; only the last one's copy is worth writing). A known copy to replace is
  // kept apart: the write that supersedes this one replaces it then.
  if (replacing.copy) {
    VectorCacheInternal::note_pending_replacement(miss.cache, miss.key.model, replacing.copy);
    replacing.copy = nullptr;
  }
  auto write = [cache = &miss.cache, derived = miss.derived, key = miss.key,
                index = std::move(index), origin = std::move(origin),
                replacing = std::move(replacing)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    resolve_replacement(*cache, key.model, replacing);
    auto persisted = persist_index(derived, PersistRequest{.key = key,
                                                           .index = *index,
                                                           .origin = *origin,
                                                           .replaced = replacing.copy.get(),
                                                           .replaced_origin = replacing.origin.get(),
                                                           .rewrite = replacing.rewrite});
    if (!persisted) return;
    VectorCacheInternal::note_write_time(
        *cache, std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started));
    VectorCacheInternal::note_written(*cache, key, persisted->copy);
    map_pages(persisted->index);
    auto stored = std::make_shared<const VectorIndex>(std::move(persisted->index));
    const bool swapped = VectorCacheInternal::swap(
        *cache, index.get(),
        Slot{{key, stored, std::make_shared<const VectorIndexOrigin>(std::move(persisted->origin))},
             std::move(persisted->copy)});
    // The approximate index knows the copy's segments as the ones it was brought to.
    if (swapped) VectorCacheInternal::ann(*cache)->request_rebase(key, std::move(stored));
  };
  VectorCacheInternal::post(
      miss.cache, "persist " + miss.key.model, std::move(write),
      std::max(kPersistDelay, 2 * VectorCacheInternal::last_write_time(miss.cache)));
}

// Caches `index` with what a later derivation needs, and hands it out.
std::shared_ptr<const VectorIndex> cache_index(Miss& miss, VectorIndex index,
                                               VectorIndexOrigin origin,
                                               std::shared_ptr<const PersistedCopy> copy) {
  auto shared = std::make_shared<const VectorIndex>(std::move(index));
  VectorCacheInternal::put(
      miss.cache,
      Slot{{miss.key, shared, std::make_shared<const VectorIndexOrigin>(std::move(origin))},
           std::move(copy)});
  return shared;
}

// Step persist: writes a derived or built index as the head's copy when the store keeps
// derived data (the index is read in place from then on; a failed write leaves it in
// memory), then caches it.
std::shared_ptr<const VectorIndex> persist(Miss& miss, VectorIndex made, VectorIndexOrigin origin,
                                           Replacement replacing) {
  if (miss.derived && miss.cache.background()) {
    auto shared_origin = std::make_shared<const VectorIndexOrigin>(std::move(origin));
    auto index = std::make_shared<const VectorIndex>(std::move(made));
    VectorCacheInternal::put(miss.cache, Slot{{miss.key, index, shared_origin}, nullptr});
    persist_in_background(miss, index, std::move(shared_origin), std::move(replacing));
    return index;
  }
  if (miss.derived) {
    auto persisted = persist_index(miss.derived, PersistRequest{.key = miss.key,
                                                                .index = made,
                                                                .origin = origin,
                                                                .replaced = replacing.copy.get(),
                                                                .replaced_origin =
                                                                    replacing.origin.get(),
                                                                .rewrite = replacing.rewrite});
    miss.step("persist_us");
    if (persisted)
      return cache_index(miss, std::move(persisted->index), std::move(persisted->origin),
                         std::move(persisted->copy));
  }
  return cache_index(miss, std::move(made), std::move(origin), nullptr);
}

// Step copy: the head's own stored copy, read in place and cached; null when there is no
// whole one (`damaged`: one was found but could not be read).
std::shared_ptr<const VectorIndex> use_stored_copy(Miss& miss, bool& damaged) {
  auto loaded = load_persisted_index(miss.derived, miss.key, miss.cache.segment_bits(), &damaged);
  miss.step("load_copy_us");
  if (!loaded) return nullptr;
  miss.span.record("made_by", std::string("copy"));
  VectorCacheInternal::count_load(miss.cache);
  auto index = std::make_shared<const VectorIndex>(std::move(loaded->index));
  // Its origin list stays in the store until a derivation asks for it.
  std::shared_ptr<const VectorIndexOrigin> origin;
  if (loaded->copy->has_origin)
    origin = std::make_shared<const VectorIndexOrigin>(std::move(loaded->origin));
  VectorCacheInternal::put(miss.cache, Slot{{miss.key, index, std::move(origin)},
                                            std::move(loaded->copy)});
  return index;
}

// The base of a derivation: the cache's most recent index of the model; else (nothing in
// memory: a process that committed before its first retrieval) the stored copy of the
// nearest ancestor, which the new copy replaces however it is made.
void choose_base(Miss& miss, Plan& plan) {
  plan.base = VectorCacheInternal::derivation_base(miss.cache, miss.model);
  if (plan.base) return;
  auto found = find_ancestor_copy(miss.store, miss.derived, miss.head, miss.model,
                                  miss.cache.segment_bits());
  miss.step("find_ancestor_us");
  if (!found) return;
  if (!found->persisted) {  // damaged: the index is built and replaces it
    auto manifest_only = std::make_shared<PersistedCopy>();
    manifest_only->manifest = std::move(found->manifest);
    plan.replaced = std::move(manifest_only);
    return;
  }
  PersistedIndex& persisted = *found->persisted;
  plan.replaced = persisted.copy;
  if (!persisted.copy->has_origin) return;
  plan.base = Slot{{std::move(found->key),
                    std::make_shared<const VectorIndex>(std::move(persisted.index)),
                    std::make_shared<const VectorIndexOrigin>(std::move(persisted.origin))},
                   persisted.copy};
  plan.base_is_stored_copy = true;
}

// The base's origin with its list, which a base loaded from a copy reads from the copy's
// records now; null when there is no list (a damaged one: the new copy is then written
// whole and replaces the base's).
std::shared_ptr<const VectorIndexOrigin> base_origin(Miss& miss, Plan& plan) {
  const Slot& base = *plan.base;
  if (base.entry.origin->embedding_keys) return base.entry.origin;
  if (!base.copy) return nullptr;
  VectorIndexOrigin full{base.entry.origin->dim_source,
                         load_persisted_origin(miss.derived, *base.copy)};
  miss.step("load_origin_us");
  if (full.embedding_keys) return std::make_shared<const VectorIndexOrigin>(std::move(full));
  plan.rewrite = true;
  plan.replaced = base.copy;  // removed when the new copy is written
  return nullptr;
}

// Step derive: the index derived from the plan's base, persisted and cached; null when
// there is no origin list to derive from or the derivation declines.
std::shared_ptr<const VectorIndex> derive_from_base(Miss& miss, Plan& plan) {
  const std::shared_ptr<const VectorIndexOrigin> origin = base_origin(miss, plan);
  if (!origin) return nullptr;
  const Slot& base = *plan.base;
  auto derived = derive_vector_index(miss.store,
                                     DerivationBase{.index = *base.entry.index,
                                                    .origin = *origin,
                                                    .nodes = base.entry.key.nodes,
                                                    .embeddings = base.entry.key.embeddings},
                                     miss.head);
  miss.step("derive_us");
  if (!derived) return nullptr;
  miss.span.record("made_by", std::string(plan.base_is_stored_copy
                                              ? "derivation from a stored copy"
                                              : "derivation"));
  VectorCacheInternal::count_derivation(miss.cache);
  std::optional<VectorCacheKey> base_key;
  if (!base.copy) base_key = base.entry.key;
  return persist(miss, std::move(derived->index), std::move(derived->origin),
                 Replacement{.copy = base.copy,
                             .origin = origin->embedding_keys,
                             .base_key = std::move(base_key)});
}

// Step build: the index built from every embedding of the head, persisted and cached.
Result<std::shared_ptr<const VectorIndex>> build_afresh(Miss& miss, const Plan& plan) {
  VectorIndexOrigin origin;
  // No diagnostics: a lookup with diagnostics builds without the cache (index_for).
  const VectorBuildRequest request{.store = miss.store,
                                   .head = &miss.head,
                                   .model = miss.model,
                                   .origin = &origin,
                                   .segment_bits = miss.cache.segment_bits()};
  VESK_TRY(built, build_vector_index(request));
  miss.step("build_us");
  miss.span.record("made_by", std::string("build"));
  VectorCacheInternal::count_full_build(miss.cache);
  return persist(miss, std::move(built), std::move(origin),
                 Replacement{.copy = plan.replaced,
                             .rewrite = plan.rewrite,
                             .base_key = plan.replaced_key});
}

// The index of a miss, in steps: copy -> derive -> build (each made index persisted).
// `rewrite`: the head's copy was found damaged by a scan; build afresh and replace its
// records.
Result<std::shared_ptr<const VectorIndex>> make_index(Miss& miss, bool rewrite) {
  Plan plan{.rewrite = rewrite};
  if (!plan.rewrite) {
    if (auto index = use_stored_copy(miss, plan.rewrite)) return index;
  }
  if (!plan.rewrite) choose_base(miss, plan);
  if (plan.base) {
    if (auto index = derive_from_base(miss, plan)) return index;
    // Declined: the built index supersedes the base as a derived one would.
    if (!plan.replaced) {
      plan.replaced = plan.base->copy;
      if (!plan.replaced) plan.replaced_key = plan.base->entry.key;
    }
  }
  return build_afresh(miss, plan);
}

// The hits of `query` on `index`, with their node versions when asked.
Result<std::vector<LaneHit>> search(const VectorIndex& index, const DenseQuery& query) {
  auto hits = query.allowed ? vector_search_within(index, query.vector, query.k, *query.allowed)
                            : vector_search(index, query.vector, query.k);
  if (hits && query.versions) *query.versions = node_versions(index, *hits);
  return hits;
}

// The hits of `query` from the approximate index, when the cache has one that answers
// for `index` (the head's) and the query does not ask for an exact scan; nothing
// otherwise. A model that should have one but has none yet (a process that searches
// before it commits) gets it made in the background.
std::optional<std::vector<LaneHit>> approximate(const DenseLookup& lookup, const DenseQuery& query,
                                                const std::shared_ptr<const VectorIndex>& index) {
  DenseAnnSet* ann = lookup.cache ? VectorCacheInternal::ann(*lookup.cache) : nullptr;
  if (ann == nullptr || query.exact || lookup.head == nullptr || lookup.diagnostics != nullptr ||
      !ann->wanted(index->rows())) {
    return std::nullopt;
  }
  VectorCacheKey key = vector_cache_key(*lookup.head, lookup.model);
  auto hits = ann->search(key, query.vector, query.k, query.allowed);
  if (!hits) {
    ann->request_sync(key, index, lookup.store.derived_store(), true);
    return std::nullopt;
  }
  if (query.versions) *query.versions = node_versions(*index, *hits);
  return hits;
}

}  // namespace

Result<std::shared_ptr<const VectorIndex>> index_for(const DenseLookup& lookup) {
  if (lookup.cache == nullptr || lookup.head == nullptr || lookup.diagnostics != nullptr) {
    VESK_TRY(built, build_vector_index(VectorBuildRequest{.store = lookup.store,
                                                          .head = lookup.head,
                                                          .model = lookup.model,
                                                          .diagnostics = lookup.diagnostics}));
    return std::make_shared<const VectorIndex>(std::move(built));
  }
  VectorCacheKey key = vector_cache_key(*lookup.head, lookup.model);
  if (auto hit = lookup.cache->find(key)) return hit;
  // One thread makes an index; the others that miss on it wait and take it.
  VectorCacheInternal::MakingTurn turn(*lookup.cache, key);
  if (auto hit = lookup.cache->find(key)) return hit;
  Miss miss(lookup, std::move(key));
  return make_index(miss, false);
}

Result<std::vector<LaneHit>> search_for(const DenseLookup& lookup, const DenseQuery& query) {
  VESK_TRY(index, index_for(lookup));
  if (auto approximate_hits = approximate(lookup, query, index)) return std::move(*approximate_hits);
  auto hits = search(*index, query);
  if (hits || !index->reads_in_place() || lookup.cache == nullptr || lookup.head == nullptr)
    return hits;
  // The copy's records are damaged (or went away): rebuild from the repository.
  VectorCacheKey key = vector_cache_key(*lookup.head, lookup.model);
  VectorCacheInternal::MakingTurn turn(*lookup.cache, key);
  lookup.cache->erase(key);
  Miss miss(lookup, std::move(key));
  VESK_TRY(rebuilt, make_index(miss, true));
  return search(*rebuilt, query);
}

Result<std::shared_ptr<const VectorIndex>> vector_index_for(VectorIndexCache* cache,
                                                            const Blockstore& store,
                                                            const Commit* head,
                                                            std::string_view model) {
  return index_for(DenseLookup{.store = store,
                               .head = head,
                               .model = model,
                               .cache = cache,
                               .diagnostics = diagnostics_for(std::nullopt)});
}

Result<std::vector<LaneHit>> vector_search_for(VectorIndexCache* cache, const Blockstore& store,
                                               const Commit* head, std::string_view model,
                                               std::span<const float> query, size_t k,
                                               const std::vector<StableId>* allowed,
                                               std::optional<bool> debug,
                                               std::vector<std::optional<Cid>>* versions) {
  return search_for(
      DenseLookup{.store = store,
                  .head = head,
                  .model = model,
                  .cache = cache,
                  .diagnostics = diagnostics_for(debug)},
      DenseQuery{.vector = query, .k = k, .allowed = allowed, .versions = versions});
}

}  // namespace vesk
