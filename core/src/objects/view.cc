/*
 * Encodes a View, with its heads, local and remote refs, working-copy commit and tombstones, to a
 * CBOR map and decodes it back, keeping unknown keys in view.extra. Ref maps are text-keyed maps
 * of ref targets, handled by write_refs and read_refs; remote refs add one more map level keyed by
 * remote name. Tombstones are held keyed by node id but stored as an array decoded with
 * decode_tombstone. Only the kind, heads and refs are required.
 */
#include "vesk/objects/view.h"

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

const std::initializer_list<std::string_view> kViewKeys = {
    "_kind", "heads", "refs", "remote_refs", "wc_commit", "tombstones"};

// Must match kViewKeys position for position, because has[] and the missing-field messages index
// by it.
enum Field { kKind, kHeads, kRefs, kRemoteRefs, kWcCommit, kTombstones };

using RemoteRefs = std::map<std::string, View::RefMap>;

void write_refs(CborWriter& w, const View::RefMap& refs) {
  CborMap m;
  for (const auto& [name, target] : refs) encode_ref_target(m.key(name), target);
  m.write_to(w);
}

Result<View::RefMap> read_refs(CborReader& r, int depth) {
  return read_text_map<View::RefMap>(r, depth, decode_ref_target);
}

}  // namespace

Result<Encoded> encode_view(const View& view) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("view");
  write_links(m.key("heads"), view.heads);
  write_refs(m.key("refs"), view.refs);
  // Empty remote refs and tombstones omit their keys, and the decoder leaves a missing or null
  // field empty, so both round-trip to empty containers.
  if (!view.remote_refs.empty()) {
    CborMap rm;
    for (const auto& [remote, refs] : view.remote_refs) write_refs(rm.key(remote), refs);
    rm.write_to(m.key("remote_refs"));
  }
  if (view.wc_commit) m.key("wc_commit").link(*view.wc_commit);
  if (!view.tombstones.empty()) {
    CborWriter& tw = m.key("tombstones");
    // The array length is the map's size and each entry writes exactly one element, so the two
    // agree.
    tw.array(view.tombstones.size());
    for (const auto& [id, t] : view.tombstones) encode_tombstone(tw, t);
  }
  write_extra(m, w, view.extra, kViewKeys);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<View> decode_view(ByteView bytes) {
  CborReader r(bytes);
  View view;
  std::optional<std::string> kind;
  bool has[kTombstones + 1] = {};
  VESK_CHECK(read_record(r, kViewKeys, 0, [&](int index, std::string key) -> Status {
    if (index < 0) return read_extra_field(r, std::move(key), view.extra, 1);
    has[index] = true;
    switch (Field(index)) {
      case kKind: {
        VESK_TRY(v, r.read_text());
        kind = std::move(v);
        return {};
      }
      case kHeads: {
        VESK_TRY(v, read_links(r, 1));
        view.heads = std::move(v);
        return {};
      }
      case kRefs: {
        VESK_TRY(v, read_refs(r, 1));
        view.refs = std::move(v);
        return {};
      }
      case kRemoteRefs: {
        // A null here leaves remote_refs at its default, as if the key were absent.
        if (r.skip_null()) return {};
        VESK_TRY(v, read_text_map<RemoteRefs>(r, 1, read_refs));
        view.remote_refs = std::move(v);
        return {};
      }
      case kWcCommit: {
        if (r.skip_null()) return {};
        VESK_TRY(v, r.read_link());
        view.wc_commit = v;
        return {};
      }
      case kTombstones: {
        if (r.skip_null()) return {};
        VESK_TRY(list, read_list<Tombstone>(r, 1, decode_tombstone));
        // Later elements replace earlier ones for the same node.
        for (Tombstone& t : list) view.tombstones.insert_or_assign(t.node_id, std::move(t));
        return {};
      }
    }
    return {};
  }));
  VESK_CHECK(r.expect_end());
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "view"));
  // Optional fields need no check; a missing "heads" is reported before "refs" is looked at.
  for (Field f : {kHeads, kRefs})
    if (!has[f]) return fail(missing_field(*(kViewKeys.begin() + f)));
  return view;
}

}  // namespace vesk
