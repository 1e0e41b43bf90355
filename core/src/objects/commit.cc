/*
 * Encodes and decodes commit records as CBOR maps, using the helpers of objects/fields.h.
 * encode_commit writes the required fields, writes each optional field only when it is set, then
 * adds the `extra` entries; finish_encoding reports any error recorded on the writer.
 * decode_commit reads the map through read_record, dispatching each known key by its index and
 * sending every other key to `extra`. It then checks the kind, the required fields and the change
 * id length. kCommitKeys and Field must stay in the same order.
 */
#include "vesk/objects/commit.h"

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

// Also passed to write_extra, so an extra entry whose key matches any of these names is rejected.
const std::initializer_list<std::string_view> kCommitKeys = {
    "_kind",   "change_id", "parents",  "nodes",   "edges", "schema",  "delta",    "indexes",
    "embeddings", "author", "agent_id", "task_id", "time",  "message", "signature"};

// Indices into kCommitKeys.
enum Field {
  kKind, kChangeId, kParents, kNodes, kEdges, kSchema, kDelta, kIndexes,
  // kSignature must stay last, since the `has` array is sized from it.
  kEmbeddings, kAuthor, kAgentId, kTaskId, kTime, kMessage, kSignature,
};

}  // namespace

Result<Encoded> encode_commit(const Commit& c) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("commit");
  m.key("change_id").bytes(c.change_id.view());
  write_links(m.key("parents"), c.parents);
  m.key("nodes").link(c.nodes);
  m.key("edges").link(c.edges);
  m.key("schema").link(c.schema);
  // Unset optionals are left out rather than written as null; decoding accepts either form.
  if (c.delta) m.key("delta").link(*c.delta);
  if (c.indexes) m.key("indexes").link(*c.indexes);
  if (c.embeddings) m.key("embeddings").link(*c.embeddings);
  m.key("author").text(c.author);
  if (c.agent_id) m.key("agent_id").text(*c.agent_id);
  if (c.task_id) m.key("task_id").text(*c.task_id);
  m.key("time").uint(c.time);
  m.key("message").text(c.message);
  if (c.signature) encode_signature(m.key("signature"), *c.signature);
  // A clashing extra key records an error on `w`, which makes finish_encoding fail.
  write_extra(m, w, c.extra, kCommitKeys);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<Commit> decode_commit(ByteView bytes) {
  CborReader r(bytes);
  Commit c;
  std::optional<std::string> kind, change_id;
  // Indexed by Field and set for each known key read.
  bool has[kSignature + 1] = {};
  VESK_CHECK(read_record(r, kCommitKeys, 0, [&](int index, std::string key) -> Status {
    // Unknown keys become extras, read at depth 1 inside the top-level map.
    if (index < 0) return read_extra_field(r, std::move(key), c.extra, 1);
    has[index] = true;
    switch (Field(index)) {
      case kKind: return read_text_into(r, kind);
      case kChangeId: return read_bytes_into(r, change_id);
      case kParents: return assign_read(c.parents, read_links(r, 1));
      case kNodes: return read_link_into(r, c.nodes);
      case kEdges: return read_link_into(r, c.edges);
      case kSchema: return read_link_into(r, c.schema);
      case kDelta: return read_nullable_link_into(r, c.delta);
      case kIndexes: return read_nullable_link_into(r, c.indexes);
      case kEmbeddings: return read_nullable_link_into(r, c.embeddings);
      case kAuthor: return read_text_into(r, c.author);
      case kAgentId: return read_nullable_text_into(r, c.agent_id);
      case kTaskId: return read_nullable_text_into(r, c.task_id);
      case kTime: return read_uint_into(r, c.time);
      case kMessage: return read_text_into(r, c.message);
      case kSignature:
        return read_nullable_into(r, c.signature,
                                  [](CborReader& rr) { return decode_signature(rr, 1); });
    }
    return {};
  }));
  // Bytes left after the map fail the decode.
  VESK_CHECK(r.expect_end());
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "commit"));
  // delta, indexes, embeddings, agent_id, task_id and signature may be absent.
  for (Field f : {kChangeId, kParents, kNodes, kEdges, kSchema, kAuthor, kTime, kMessage})
    if (!has[f]) return fail(missing_field(*(kCommitKeys.begin() + f)));
  // change_id holds a value here, because has[kChangeId] is set and a failed read would already
  // have stopped the decode.
  VESK_TRY(id, change_id_field(*change_id));
  c.change_id = id;
  return c;
}

}  // namespace vesk
