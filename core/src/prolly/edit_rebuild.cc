/*
 * Applies edits the linear way: copies every old entry except removed keys, lays the upserts over
 * them, and has build_tree write the whole tree.
 */
#include "prolly/edit.h"

#include "prolly/build.h"
#include "prolly/cursor.h"

namespace vesk::prolly {

Result<Cid> apply_edits_rebuild(Blockstore& store, const Cid& old_root,
                                const std::map<ProllyKey, Cid>& upserts,
                                const std::set<ProllyKey>& removals) {
  VESK_TRY(cursor, Cursor::open(store, old_root));
  std::map<ProllyKey, Cid> map;
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    // Cursor keys arrive ascending, so the end hint makes each insert cheap.
    if (!removals.contains(item->first)) map.emplace_hint(map.end(), item->first, item->second);
  }
  // Runs after the copy, so an upsert beats both an old value and a removal.
  for (const auto& [key, value] : upserts) map.insert_or_assign(key, value);
  return build_tree(store, map);
}

}  // namespace vesk::prolly
