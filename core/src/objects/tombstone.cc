/*
 * Encodes a Tombstone as a nested CBOR map and decodes it from a reader positioned inside a larger
 * record, such as a view's tombstone list. Like the top-level objects it keeps unknown keys in
 * t.extra, but it writes into the caller's writer and checks no end of input, because the map is
 * only one value inside another. After reading, the kind must be present and equal "tombstone";
 * node_id, reason and tombstoned_at are then all required.
 */
#include "vesk/objects/tombstone.h"

#include <optional>

#include "objects/fields.h"

namespace vesk {
namespace {

const std::initializer_list<std::string_view> kTombstoneKeys = {"_kind", "node_id", "reason",
                                                                    "tombstoned_at"};

// Indices into kTombstoneKeys.
enum Field { kKind, kNodeId, kReason, kTombstonedAt };

}  // namespace

void encode_tombstone(CborWriter& w, const Tombstone& t) {
  CborMap m;
  m.key("_kind").text("tombstone");
  m.key("node_id").bytes(t.node_id.view());
  m.key("reason").text(t.reason);
  m.key("tombstoned_at").uint(t.tombstoned_at);
  write_extra(m, w, t.extra, kTombstoneKeys);
  m.write_to(w);
}

Result<Tombstone> decode_tombstone(CborReader& r, int depth) {
  Tombstone t;
  std::optional<std::string> kind, node_id;
  // reason and the time go straight into t, so these flags tell an absent key from an empty reason
  // or a zero time.
  bool has_reason = false;
  bool has_time = false;
  VESK_CHECK(read_record(r, kTombstoneKeys, depth, [&](int index, std::string key) -> Status {
    // Unknown keys are kept one level below this map's own depth.
    if (index < 0) return read_extra_field(r, std::move(key), t.extra, depth + 1);
    switch (Field(index)) {
      case kKind: {
        VESK_TRY(v, r.read_text());
        kind = std::move(v);
        return {};
      }
      case kNodeId: {
        VESK_TRY(v, r.read_bytes());
        node_id = std::move(v);
        return {};
      }
      case kReason: {
        VESK_TRY(v, r.read_text());
        t.reason = std::move(v);
        has_reason = true;
        return {};
      }
      case kTombstonedAt: {
        VESK_TRY(v, r.read_uint());
        t.tombstoned_at = v;
        has_time = true;
        return {};
      }
    }
    return {};
  }));
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "tombstone"));
  if (!node_id) return fail(missing_field("node_id"));
  if (!has_reason) return fail(missing_field("reason"));
  if (!has_time) return fail(missing_field("tombstoned_at"));
  // The node id stays raw bytes until here, so a wrong kind or a missing field is reported before
  // an invalid id.
  VESK_TRY(id, stable_id_field(*node_id));
  t.node_id = id;
  return t;
}

}  // namespace vesk
