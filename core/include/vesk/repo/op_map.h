// The operation map of a rewritten history: when purge or compact rewrites operations,
// every operation id a caller held keeps working. The map (old operation id -> the
// operation that replaced it) is a tree linked from the view of the rewriting
// operation under the extra key "vesk:op_map" and carried forward by every later view;
// a later rewrite composes its own changes into it, so one lookup always lands on an
// operation of the current history. A rewrite drops the map from the historical views
// it rewrites (its values link to the operations being replaced, which gc must be free
// to remove) and links the composed one from its new head's view only.
//
// Only reads, except `compose_op_map`, which stores the new tree. Thread rules: those
// of the store.
#pragma once

#include <map>
#include <optional>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/view.h"
#include "vesk/store/blockstore.h"

namespace vesk {

inline constexpr char kOpMapKey[] = "vesk:op_map";

// The root of the map `view` carries, if any (a malformed entry is the decode error).
[[nodiscard]] Result<std::optional<Cid>> op_map_of(const View& view);

// The operation that replaced `op`, following the map of `view`; nothing when `view`
// has no map or the map does not name `op`.
[[nodiscard]] Result<std::optional<Cid>> rewritten_operation(const Blockstore& store,
                                                             const View& view, const Cid& op);

// A new map: the entries of `previous` (when given) with their targets passed through
// `rewritten`, plus every entry of `rewritten`. Returns its root.
[[nodiscard]] Result<Cid> compose_op_map(Blockstore& store, const std::optional<Cid>& previous,
                                         const std::map<Cid, Cid>& rewritten);

}  // namespace vesk
