/*
 * merge_sidecars_against runs merge_maps_against over the sidecar maps. For a key whose buckets
 * need merging, that map merge calls BucketMerger with the base and side bucket links.
 * BucketMerger loads each bucket into a map from model to embedding and settles each model from
 * the base and the sides. It writes the merged bucket and records one conflict for each model that
 * the sides changed to different values. After writing, it fills those conflicts' chosen field
 * with the new bucket's cid. The conflicts accumulate directly in the SidecarMerged that is
 * returned.
 */
#include "repo/embedding_merge.h"

#include <map>

#include "vesk/index/buckets.h"

namespace vesk {
namespace {

using Entries = std::map<std::string, Embedding>;  // model -> embedding

Result<std::optional<EmbeddingBucket>> load_optional(const Blockstore& store,
                                                     const std::optional<Cid>& cid) {
  if (!cid) return std::optional<EmbeddingBucket>();
  VESK_TRY(bucket, load_embedding_bucket(store, *cid));
  return std::optional<EmbeddingBucket>(std::move(bucket));
}

// insert_or_assign means that a model listed twice in one bucket keeps its last entry.
Entries entries_of(const std::optional<EmbeddingBucket>& bucket) {
  Entries out;
  if (bucket) {
    for (const EmbeddingEntry& e : bucket->entries) out.insert_or_assign(e.model, e.embedding);
  }
  return out;
}

const Embedding* find(const Entries& entries, const std::string& model) {
  auto it = entries.find(model);
  return it == entries.end() ? nullptr : &it->second;
}

bool same(const Embedding* a, const Embedding* b) {
  // Two absent values count as the same; the pointer comparison covers that case and the case of
  // one shared object.
  return a == b || (a && b && *a == *b);
}

// Merges the buckets that the sides hold for one key, model by model; appends the
// models written differently to `conflicts` (their `chosen` is filled by the caller).
struct BucketMerger {
  Blockstore& store;
  std::span<const MergeSide> sides;
  std::vector<EmbeddingConflict>& conflicts;

  // Indexes side_cids in step with `sides`, so both must hold the same number of sides.
  Result<std::optional<Cid>> operator()(const prolly::ProllyKey& key,
                                        const std::optional<Cid>& base_cid,
                                        std::span<const std::optional<Cid>> side_cids) {
    VESK_TRY(base_bucket, load_optional(store, base_cid));
    const Entries base = entries_of(base_bucket);
    std::vector<Entries> side_entries;
    std::vector<std::optional<EmbeddingBucket>> buckets;
    for (const auto& cid : side_cids) {
      VESK_TRY(bucket, load_optional(store, cid));
      side_entries.push_back(entries_of(bucket));
      buckets.push_back(std::move(bucket));
    }
    // std::map orders the models, so the merged entries and this key's conflicts come out in
    // ascending model order.
    std::map<std::string, bool> models;  // every model any of them holds
    for (const auto& [model, e] : base) models.emplace(model, true);
    for (const Entries& entries : side_entries)
      for (const auto& [model, e] : entries) models.emplace(model, true);

    // Marks where this key's conflicts begin, so that only they receive this bucket's cid.
    const size_t first_conflict = conflicts.size();
    EmbeddingBucket merged;
    for (const auto& [model, unused] : models) {
      const Embedding* before = find(base, model);
      std::vector<const Embedding*> values(sides.size());
      std::vector<bool> changed(sides.size()), has_value(sides.size());
      std::vector<const Embedding*> outcomes;
      for (size_t i = 0; i < sides.size(); ++i) {
        values[i] = find(side_entries[i], model);
        // A side counts as changed when it differs from the base, which includes adding or
        // removing the model.
        changed[i] = !same(values[i], before);
        has_value[i] = values[i] != nullptr;
        if (!changed[i]) continue;
        bool seen = false;
        for (const Embedding* o : outcomes) seen = seen || same(o, values[i]);
        if (!seen) outcomes.push_back(values[i]);
      }
      // With base A: sides {A, B, B} give one outcome, B, which is kept without a conflict. Sides
      // {B, C} give two outcomes, so one side wins and a conflict is recorded. Sides {A, none}
      // give the single outcome none, so the model is dropped. When no side changed, the base
      // value stays.
      const Embedding* chosen = before;
      if (outcomes.size() == 1) {
        chosen = outcomes.front();
      } else if (outcomes.size() > 1) {
        // The kept value is that of the side whose index winning_side returns.
        chosen = values[winning_side(sides, changed, has_value)];
        conflicts.push_back({key, model, {side_cids.begin(), side_cids.end()}, std::nullopt});
      }
      // A null chosen value leaves the model out of the merged bucket.
      if (chosen) merged.entries.push_back({model, *chosen});
    }
    // A bucket left with no models becomes no value for the key. Any conflicts recorded for the
    // key then keep an empty chosen.
    if (merged.entries.empty()) return std::optional<Cid>();
    // Fields of the bucket itself come from the first side that has one.
    for (const auto& bucket : buckets) {
      if (bucket) {
        merged.extra = bucket->extra;
        break;
      }
    }
    VESK_TRY(encoded, encode_embedding_bucket(std::move(merged)));
    VESK_CHECK(store.put_trusted(encoded.cid, encoded.bytes));
    // Fills in chosen for the conflicts pushed for this key only, now that the merged bucket's cid
    // is known.
    for (size_t i = first_conflict; i < conflicts.size(); ++i) conflicts[i].chosen = encoded.cid;
    return std::optional<Cid>(encoded.cid);
  }
};

}  // namespace

Result<SidecarMerged> merge_sidecars_against(Blockstore& store, const Cid& base,
                                             std::span<const MergeSide> sides) {
  SidecarMerged out;
  BucketMerger merger{store, sides, out.conflicts};
  VESK_TRY(merged, merge_maps_against(store, base, sides, std::ref(merger)));
  out.root = merged.root;
  return out;
}

}  // namespace vesk
