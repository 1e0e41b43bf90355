/*
 * Encodes and decodes edge records as CBOR maps: an id, a type name, source and destination stable
 * ids, a property map, and any `extra` entries. Decoding first collects the raw fields, then
 * checks the kind. It then checks presence in the order id, etype, src, dst, props, and only after
 * that converts the three ids, so a missing field is reported before a malformed id.
 */
#include "vesk/objects/edge.h"

#include <optional>

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

// The order must match Field, since read_record's indices are cast to it.
const std::initializer_list<std::string_view> kEdgeKeys = {"_kind", "id",  "etype",
                                                               "src",   "dst", "props"};

// Indices into kEdgeKeys.
enum Field { kKind, kId, kEtype, kSrc, kDst, kProps };

}  // namespace

Result<Encoded> encode_edge(const Edge& edge) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("edge");
  m.key("id").bytes(edge.id.view());
  m.key("etype").text(edge.etype);
  m.key("src").bytes(edge.src.view());
  m.key("dst").bytes(edge.dst.view());
  // Written even when empty, because decoding requires the key.
  write_props(m.key("props"), edge.props);
  write_extra(m, w, edge.extra, kEdgeKeys);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<Edge> decode_edge(ByteView bytes) {
  CborReader r(bytes);
  Edge edge;
  // The ids stay as raw bytes until every field is known to be present.
  std::optional<std::string> kind, id, src, dst;
  // etype and props are read straight into `edge`, where an empty value cannot be told apart from
  // an absent one, so presence is tracked here.
  bool has_etype = false;
  bool has_props = false;
  VESK_CHECK(read_record(r, kEdgeKeys, 0, [&](int index, std::string key) -> Status {
    if (index < 0) return read_extra_field(r, std::move(key), edge.extra, 1);
    switch (Field(index)) {
      case kKind: return read_text_into(r, kind);
      case kId: return read_bytes_into(r, id);
      case kEtype:
        has_etype = true;
        return read_text_into(r, edge.etype);
      case kSrc: return read_bytes_into(r, src);
      case kDst: return read_bytes_into(r, dst);
      case kProps:
        has_props = true;
        return assign_read(edge.props, read_props(r, 1));
    }
    return {};
  }));
  VESK_CHECK(r.expect_end());
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "edge"));
  if (!id) return fail(missing_field("id"));
  if (!has_etype) return fail(missing_field("etype"));
  if (!src) return fail(missing_field("src"));
  if (!dst) return fail(missing_field("dst"));
  if (!has_props) return fail(missing_field("props"));
  // Each id must be exactly 16 bytes; the first bad one, in the order id, src, dst, is the one
  // reported.
  VESK_TRY(id_v, stable_id_field(*id));
  VESK_TRY(src_v, stable_id_field(*src));
  VESK_TRY(dst_v, stable_id_field(*dst));
  edge.id = id_v;
  edge.src = src_v;
  edge.dst = dst_v;
  return edge;
}

}  // namespace vesk
