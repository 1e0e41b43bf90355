// Edits: the tree of an edited map. Trees are never changed in place; an edit yields a
// new root and the old root stays valid. The result depends only on the final map: it
// is the root a fresh `build_tree` of that map gives, byte for byte.
//
// Both functions take the old map under `old_root`, remove every key in `removals`
// and add every entry of `upserts` (replacing the value of an equal key). A key both
// removed and upserted ends with the upserted value; removing an absent key changes
// nothing. They fail with the chunk-loading errors of the old tree (store error, not
// found naming the missing chunk, decode error) or with an encode or store error
// while writing; the old tree is untouched either way, and chunks written before a
// failure stay in the store unreferenced. Thread rules: those of the store.
#pragma once

#include <map>
#include <set>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

// Re-chunks only around the edited keys, at every level, and reuses every other chunk
// of the old tree by Cid: a small edit costs a few chunk loads and writes per level,
// whatever the map size. Only new chunks are stored (lower levels first). An empty
// edit set returns `old_root` without reading anything.
//
// The old tree is expected to be one this system built. A readable tree whose leaves
// are not all at one depth is handled by `apply_edits_rebuild`; for other trees of
// foreign shape the result holds the right entries where the edits were applied but
// may be chunked differently from a fresh build.
[[nodiscard]] Result<Cid> apply_edits(Blockstore& store, const Cid& old_root,
                                      const std::map<ProllyKey, Cid>& upserts,
                                      const std::set<ProllyKey>& removals);

// Reads the whole old map with a cursor, applies the edits and builds afresh with
// `build_tree`, storing every chunk: linear in the map size. The reference that
// `apply_edits` is checked against.
[[nodiscard]] Result<Cid> apply_edits_rebuild(Blockstore& store, const Cid& old_root,
                                              const std::map<ProllyKey, Cid>& upserts,
                                              const std::set<ProllyKey>& removals);

}  // namespace vesk::prolly
