// View: the state of the repository as seen by one operation, a top-level object
// ("_kind" "view"): head commits (the first is the current commit), named refs, refs
// last seen on remotes, the working-copy commit and the tombstones of deleted nodes.
// Keys this layout does not know are kept in `extra`.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/objects/ref_target.h"
#include "vesk/objects/tombstone.h"

namespace vesk {

struct View {
  using RefMap = std::map<std::string, RefTarget>;

  std::vector<Cid> heads;  // the first one is the repository's current commit
  RefMap refs;             // ref name ("refs/heads/main") to target
  std::map<std::string, RefMap> remote_refs;  // remote name to its refs
  std::optional<Cid> wc_commit;               // working-copy commit
  // At most one tombstone per node. REQUIRES: each key equals its tombstone's node_id.
  std::map<StableId, Tombstone> tombstones;
  Value::Map extra;

  friend bool operator==(const View&, const View&) = default;
};

// Canonical bytes and Cid. "remote_refs" and "tombstones" are written only when not
// empty, tombstones as a list in ascending node_id order; the empty view is the three
// entries "refs" {}, "_kind", "heads" []. Fails only with an encode error (a bad value
// in `extra` or a tombstone's `extra`, or an `extra` key repeating a field).
[[nodiscard]] Result<Encoded> encode_view(const View& view);

// Strict decoding of one view map. Requires "_kind", "heads", "refs"; "_kind" must be
// "view". Absent (or null) "remote_refs", "tombstones" and "wc_commit" read as empty /
// absent. The tombstone list becomes the map keyed by node_id; when a node appears
// twice the later element wins. Other keys go to `extra`. Errors are codec decode errors.
[[nodiscard]] Result<View> decode_view(ByteView bytes);

}  // namespace vesk
