/*
 * Encodes a Node to a CBOR map and decodes it back, keeping keys it does not know in node.extra so
 * they survive a round trip. Both directions share kNodeKeys: the encoder writes optional fields
 * only when set and passes the list to write_extra, while the decoder's read_record reports each
 * key's index in that list, or a negative index for an unknown key. After the map is read, the
 * decoder requires the kind, id, ntype and props, then converts the raw id bytes to a stable id.
 */
#include "vesk/objects/node.h"

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

// Adding or reordering a key here means changing Field to match; otherwise values are stored in
// the wrong member.
const std::initializer_list<std::string_view> kNodeKeys = {
    "_kind", "id", "ntype", "summary", "props", "content", "sparse_embed", "context_sentence"};

// Indices into kNodeKeys.
enum Field { kKind, kId, kNtype, kSummary, kProps, kContent, kSparseEmbed, kContextSentence };

}  // namespace

Result<Encoded> encode_node(const Node& node) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("node");
  m.key("id").bytes(node.id.view());
  m.key("ntype").text(node.ntype);
  // props is written even when empty, because decode_node fails without the key.
  write_props(m.key("props"), node.props);
  if (node.summary) m.key("summary").text(*node.summary);
  if (node.content) m.key("content").bytes(std::string_view(*node.content));
  if (node.sparse_embed) encode_sparse_embedding(m.key("sparse_embed"), *node.sparse_embed);
  if (node.context_sentence) m.key("context_sentence").text(*node.context_sentence);
  write_extra(m, w, node.extra, kNodeKeys);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<Node> decode_node(ByteView bytes) {
  CborReader r(bytes);
  Node node;
  std::optional<std::string> kind;
  std::optional<std::string> id;
  // ntype and props are read straight into node, so these flags tell an absent key from an empty
  // string or map.
  bool has_ntype = false;
  bool has_props = false;
  VESK_CHECK(read_record(r, kNodeKeys, 0, [&](int index, std::string key) -> Status {
    // Unknown keys are kept at depth 1, one level below the top-level map read at depth 0.
    if (index < 0) return read_extra_field(r, std::move(key), node.extra, 1);
    switch (Field(index)) {
      case kKind: return read_text_into(r, kind);
      case kId: return read_bytes_into(r, id);
      case kNtype:
        has_ntype = true;
        return read_text_into(r, node.ntype);
      case kSummary: return read_nullable_text_into(r, node.summary);
      case kProps:
        has_props = true;
        return assign_read(node.props, read_props(r, 1));
      case kContent: return read_nullable_bytes_into(r, node.content);
      case kSparseEmbed:
        return read_nullable_into(r, node.sparse_embed,
                                  [](CborReader& rr) { return decode_sparse_embedding(rr, 1); });
      case kContextSentence: return read_nullable_text_into(r, node.context_sentence);
    }
    return {};
  }));
  // Any bytes after the map make the whole block invalid.
  VESK_CHECK(r.expect_end());
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "node"));
  if (!id) return fail(missing_field("id"));
  if (!has_ntype) return fail(missing_field("ntype"));
  if (!has_props) return fail(missing_field("props"));
  // The id stays raw bytes until every other check has passed, so a malformed id fails only here.
  VESK_TRY(sid, stable_id_field(*id));
  node.id = sid;
  return node;
}

}  // namespace vesk
