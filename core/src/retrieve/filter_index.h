// NodeFilterIndex: for the nodes of one node map, the ids of the nodes of each type and
// of each scalar property value, so a search scoped by type and property equalities can
// rank only the matching nodes in its lanes instead of ranking every node and filtering
// the few best afterwards.
//
// Property values are keyed by kind and value with the equality of filters
// (index/query.h filter_equal): 0.0 and -0.0 are one key, every NaN is one key, an
// integer never meets a float. Only scalars (null, boolean, integer, float, text) are
// indexed; a filter on any other kind cannot be answered here.
//
// `filter_index_for` keeps the indexes of recent node maps in a small process-wide cache
// keyed by the node-map root (equal roots: equal maps, never stale; 2 entries, least
// recently used evicted). A miss derives the new index from a cached one by reading only
// the nodes the two maps differ in (prolly diff), else builds it by reading every node.
//
// Thread-safe; indexes handed out are immutable and shared.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/objects/commit.h"
#include "vesk/store/blockstore.h"
#include "vesk/codec/error.h"

namespace vesk {

struct NodeFilterIndex {
  std::map<std::string, std::vector<StableId>> by_label;  // ids ascending
  std::map<std::string, std::vector<StableId>> by_prop;   // prop_filter_key -> ids ascending
  friend bool operator==(const NodeFilterIndex&, const NodeFilterIndex&) = default;
};

// The key of the property (name, value), or nothing for a kind that is not indexed.
std::optional<std::string> prop_filter_key(std::string_view name, const Value& value);

// The ids (ascending) of the nodes with type `label` (when set) that satisfy every
// equality; nothing when an equality's value is not indexed (the caller cannot narrow).
std::optional<std::vector<StableId>> matching_ids(
    const NodeFilterIndex& index, const std::optional<std::string>& label,
    const std::vector<std::pair<std::string, Value>>& equalities);

// Reads every node of the node map rooted at `nodes`.
[[nodiscard]] Result<NodeFilterIndex> build_filter_index(const Blockstore& store, const Cid& nodes);

// The index of `head`'s node map, cached (see above). Null head: not initialised.
[[nodiscard]] Result<std::shared_ptr<const NodeFilterIndex>> filter_index_for(
    const Blockstore& store, const Commit* head);

}  // namespace vesk
