/*
 * Merges several prolly maps that grew from one base map, deciding key by key. changed_keys diffs
 * each side against the base and collects, per key, the base value and each side's change.
 * merge_maps_against then keeps a change that all changing sides agree on; otherwise the resolver
 * decides, or winning_side picks by rank and the conflict is recorded. A decision that differs
 * from the first side's value becomes an upsert or a removal applied to the first side's tree.
 */
#include "repo/map_merge.h"

#include <map>
#include <set>

#include "prolly/diff.h"
#include "prolly/edit.h"

namespace vesk {
namespace {

using prolly::ProllyKey;

// What the sides did to one key: the base's value, and per side the value it ended with
// when it changed the key (an absent inner value: removed), nothing when it did not.
struct KeyChanges {
  std::optional<Cid> base;
  std::vector<std::optional<std::optional<Cid>>> changes;
};

// Every key some side changed, in ascending order.
Result<std::map<ProllyKey, KeyChanges>> changed_keys(const Blockstore& store, const Cid& base,
                                                     std::span<const MergeSide> sides) {
  std::map<ProllyKey, KeyChanges> keys;
  for (size_t i = 0; i < sides.size(); ++i) {
    VESK_CHECK(prolly::diff_trees(store, base, sides[i].root,
                                  [&](const prolly::DiffEntry& e) -> Status {
                                    KeyChanges& k = keys[e.key];
                                    // The first side to report a key sizes the vector and records
                                    // the base value; every diff runs against the same base, so
                                    // later sides would report the same old value.
                                    if (k.changes.empty()) {
                                      k.changes.resize(sides.size());
                                      k.base = e.old_value;
                                    }
                                    k.changes[i] = e.new_value;
                                    return {};
                                  }));
  }
  return keys;
}

}  // namespace

size_t winning_side(std::span<const MergeSide> sides, const std::vector<bool>& changed,
                    const std::vector<bool>& has_value) {
  std::optional<size_t> best_value, best_any;
  for (size_t i = 0; i < sides.size(); ++i) {
    if (!changed[i]) continue;
    // Example: side 0 of rank 0 wrote a value and side 1 of rank 1 removed the key; best_any ends
    // at 1 but best_value at 0, so side 0's value is kept.
    if (!best_any || sides[i].rank > sides[*best_any].rank) best_any = i;
    if (has_value[i] && (!best_value || sides[i].rank > sides[*best_value].rank)) best_value = i;
  }
  // best_any is set whenever some side changed, which is the stated precondition; with no changed
  // side it would be dereferenced empty.
  return best_value ? *best_value : *best_any;
}

Result<ThreeWayMerged> merge_maps_against(Blockstore& store, const Cid& base,
                                          std::span<const MergeSide> sides,
                                          const ConflictResolver& resolve) {
  VESK_TRY(keys, changed_keys(store, base, sides));
  ThreeWayMerged merged;
  std::map<ProllyKey, Cid> upserts;
  std::set<ProllyKey> removals;
  for (const auto& [key, k] : keys) {
    std::vector<std::optional<Cid>> values(sides.size());
    std::vector<bool> changed(sides.size()), has_value(sides.size());
    // Only changing sides add outcomes, so several sides that made the same change count as one
    // outcome and raise no conflict.
    std::set<std::optional<Cid>> outcomes;
    for (size_t i = 0; i < sides.size(); ++i) {
      changed[i] = k.changes[i].has_value();
      values[i] = changed[i] ? *k.changes[i] : k.base;
      has_value[i] = values[i].has_value();
      if (changed[i]) outcomes.insert(values[i]);
    }
    std::optional<Cid> chosen;
    if (outcomes.size() == 1) {
      chosen = *outcomes.begin();
    } else if (resolve) {
      VESK_TRY(resolved, resolve(key, k.base, values));
      chosen = resolved;
    } else {
      chosen = values[winning_side(sides, changed, has_value)];
      merged.conflicts.push_back({key, values, chosen});
    }
    // Edits are taken against the first side's map.
    if (chosen == values[0]) continue;
    if (chosen) {
      upserts.emplace(key, *chosen);
    } else {
      removals.insert(key);
    }
  }
  VESK_TRY(root, prolly::apply_edits(store, sides.front().root, upserts, removals));
  merged.root = root;
  return merged;
}

}  // namespace vesk
