// The three-way merge of prolly maps: several sides, each a map that grew from one base
// map, united key by key against that base. Head resolution uses it for the node map,
// the edge map and the embedding sidecar of a merge commit (commit_merge.h).
//
// The rules, for every key some side changed (added, replaced or removed):
// - changed on one side only, or identically on every side that changed it: that change;
// - changed differently: a conflict, won by the side of the greatest rank among those
//   that wrote a value (a removal never beats a value written on another side); when
//   every changing side removed it, the key goes.
// Keys no side changed keep the base's value. The cost follows the change: each side is
// diffed against the base with the prolly diff, which skips the subtrees they share, and
// the decisions are applied as edits to the first side's tree.
//
// Stores what it builds with `put_trusted`; a failure leaves only unreferenced blocks.
// Thread rules are the store's: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// One side of a merge: the root of its map and its rank in "the later write wins"
// (greater wins; ranks of distinct sides differ).
struct MergeSide {
  Cid root;
  uint64_t rank = 0;
};

// A key the sides changed differently: every side's value (absent: not in that side's
// map), in side order, and the value kept.
struct KeyConflict {
  prolly::ProllyKey key;
  std::vector<std::optional<Cid>> sides;
  std::optional<Cid> chosen;

  friend bool operator==(const KeyConflict&, const KeyConflict&) = default;
};

struct ThreeWayMerged {
  Cid root;
  std::vector<KeyConflict> conflicts;  // ascending key order
};

// The index of the winning side among `sides` for "the later write wins": of the sides
// whose `changed` flag is set and whose value is present, the one of the greatest rank;
// when none holds a value, the greatest-ranked changed side. REQUIRES: some side changed.
size_t winning_side(std::span<const MergeSide> sides, const std::vector<bool>& changed,
                    const std::vector<bool>& has_value);

// Resolves a conflicting key in place of the rule above (an embedding sidecar merges the
// buckets model by model): given the key, the base's value and every side's value, it
// returns the value to keep. When it is given, conflicts are not recorded here: the
// resolver records what it needs.
using ConflictResolver = std::function<Result<std::optional<Cid>>(
    const prolly::ProllyKey& key, const std::optional<Cid>& base,
    std::span<const std::optional<Cid>> sides)>;

// Merges the maps of `sides` against the map under `base` by the rules above. REQUIRES:
// at least one side. Fails with the chunk-loading errors of the trees, the resolver's
// error, or the edit's encode and store errors.
[[nodiscard]] Result<ThreeWayMerged> merge_maps_against(Blockstore& store, const Cid& base,
                                                        std::span<const MergeSide> sides,
                                                        const ConflictResolver& resolve = {});

}  // namespace vesk
