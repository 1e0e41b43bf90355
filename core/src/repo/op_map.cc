/*
 * Keeps a prolly map, linked from a view's extra fields, from hashed old operation ids to the
 * operations that replaced them. op_map_of reads that link. rewritten_operation looks up one
 * operation by op_key. compose_op_map builds the next map from the previous one plus a new batch
 * of rewrites.
 */
#include "vesk/repo/op_map.h"

#include <cstring>

#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "vesk/codec/hash.h"

namespace vesk {
namespace {

// An operation's key in the map: the first 16 bytes of BLAKE3 over its binary Cid.
prolly::ProllyKey op_key(const Cid& op) {
  std::string bin = op.to_binary();
  Digest32 digest = blake3_256(as_bytes(bin));
  prolly::ProllyKey key;
  std::memcpy(key.bytes.data(), digest.data(), prolly::kKeySize);
  return key;
}

}  // namespace

Result<std::optional<Cid>> op_map_of(const View& view) {
  auto it = view.extra.find(kOpMapKey);
  if (it == view.extra.end()) return std::optional<Cid>();
  if (it->second.kind() != Value::Kind::kLink)
    return fail(Error::decode(std::string("view: \"") + kOpMapKey + "\" is not a link"));
  return std::optional<Cid>(it->second.as_link());
}

Result<std::optional<Cid>> rewritten_operation(const Blockstore& store, const View& view,
                                               const Cid& op) {
  VESK_TRY(root, op_map_of(view));
  if (!root) return std::optional<Cid>();
  return prolly::lookup(store, *root, op_key(op));
}

Result<Cid> compose_op_map(Blockstore& store, const std::optional<Cid>& previous,
                           const std::map<Cid, Cid>& rewritten) {
  std::map<prolly::ProllyKey, Cid> entries;
  if (previous) {
    VESK_TRY(cursor, prolly::Cursor::open(store, *previous));
    while (true) {
      VESK_TRY(item, cursor.next());
      if (!item) break;
      // Existing targets that are rewritten in this batch are redirected, so a chain A to B, then
      // B to C, leaves A pointing straight at C.
      auto moved = rewritten.find(item->second);
      entries.emplace(item->first, moved == rewritten.end() ? item->second : moved->second);
    }
  }
  // insert_or_assign lets the new batch overwrite an older entry for the same operation.
  for (const auto& [old_op, new_op] : rewritten) entries.insert_or_assign(op_key(old_op), new_op);
  return prolly::build_tree(store, entries);
}

}  // namespace vesk
