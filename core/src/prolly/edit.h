// Edits: the tree of an edited map. Trees are never changed in place; an edit yields a
// new root and the old root stays valid. The result depends only on the final map, so
// it is the root a fresh `build_tree` of that map gives.
#pragma once

#include <map>
#include <set>

#include "codec/cid.h"
#include "prolly/key.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk::prolly {

// The root of the map held under `old_root`, minus every key in `removals`, plus every
// entry of `upserts` (replacing the value of an equal key). A key both removed and
// upserted ends with the upserted value; removing an absent key changes nothing.
// Fails with the chunk-loading errors of the old tree or the build's encode and store
// errors; the old tree is untouched either way.
[[nodiscard]] Result<Cid> apply_edits(Blockstore& store, const Cid& old_root,
                                      const std::map<ProllyKey, Cid>& upserts,
                                      const std::set<ProllyKey>& removals);

}  // namespace vesk::prolly
