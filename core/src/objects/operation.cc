/*
 * Encodes an Operation to a CBOR map and decodes it back, with unknown keys carried in op.extra.
 * The decoder marks in has[] each known key it meets, indexed by the Field enum that mirrors
 * kOperationKeys. After the map, it checks the kind first, then the five required fields, naming a
 * missing one by its key in that list. Predecessors are a map from text names to lists of change
 * ids, read by read_predecessors through the generic text-map and list readers.
 */
#include "vesk/objects/operation.h"

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

const std::initializer_list<std::string_view> kOperationKeys = {
    "_kind",    "parents", "view", "predecessors", "author",   "agent_id",
    "task_id",  "host",    "time", "description",  "signature"};

// Each value is its key's position in kOperationKeys; the decoder uses it both to dispatch and to
// name missing fields, so the two lists must change together.
enum Field {
  kKind, kParents, kView, kPredecessors, kAuthor, kAgentId,
  kTaskId, kHost, kTime, kDescription, kSignature,
};

using Predecessors = std::map<std::string, std::vector<ChangeId>>;

// The list elements are byte strings that change_id_field checks one by one, so a single bad id
// fails the whole predecessors map.
Result<Predecessors> read_predecessors(CborReader& r, int depth) {
  return read_text_map<Predecessors>(r, depth, [](CborReader& rr, int d) {
    return read_list<ChangeId>(rr, d, [](CborReader& r3, int) -> Result<ChangeId> {
      VESK_TRY(raw, r3.read_bytes());
      return change_id_field(raw);
    });
  });
}

}  // namespace

Result<Encoded> encode_operation(const Operation& op) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("operation");
  write_links(m.key("parents"), op.parents);
  m.key("view").link(op.view);
  // An unset optional writes no key, while a set but empty map still writes the key with an empty
  // map.
  if (op.predecessors) {
    CborMap pm;
    for (const auto& [name, ids] : *op.predecessors) {
      CborWriter& lw = pm.key(name);
      // The array head fixes the count, so exactly ids.size() byte strings must follow it.
      lw.array(ids.size());
      for (const ChangeId& id : ids) lw.bytes(id.view());
    }
    pm.write_to(m.key("predecessors"));
  }
  m.key("author").text(op.author);
  if (op.agent_id) m.key("agent_id").text(*op.agent_id);
  if (op.task_id) m.key("task_id").text(*op.task_id);
  if (op.host) m.key("host").text(*op.host);
  m.key("time").uint(op.time);
  m.key("description").text(op.description);
  if (op.signature) encode_signature(m.key("signature"), *op.signature);
  write_extra(m, w, op.extra, kOperationKeys);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<Operation> decode_operation(ByteView bytes) {
  CborReader r(bytes);
  Operation op;
  std::optional<std::string> kind;
  // Sized to the last Field so that every known index has a slot.
  bool has[kSignature + 1] = {};
  VESK_CHECK(read_record(r, kOperationKeys, 0, [&](int index, std::string key) -> Status {
    if (index < 0) return read_extra_field(r, std::move(key), op.extra, 1);
    has[index] = true;
    switch (Field(index)) {
      case kKind: return read_text_into(r, kind);
      case kParents: return assign_read(op.parents, read_links(r, 1));
      case kView: return read_link_into(r, op.view);
      case kPredecessors:
        return read_nullable_into(r, op.predecessors,
                                  [](CborReader& rr) { return read_predecessors(rr, 1); });
      case kAuthor: return read_text_into(r, op.author);
      case kAgentId: return read_nullable_text_into(r, op.agent_id);
      case kTaskId: return read_nullable_text_into(r, op.task_id);
      case kHost: return read_nullable_text_into(r, op.host);
      case kTime: return read_uint_into(r, op.time);
      case kDescription: return read_text_into(r, op.description);
      case kSignature:
        return read_nullable_into(r, op.signature,
                                  [](CborReader& rr) { return decode_signature(rr, 1); });
    }
    return {};
  }));
  VESK_CHECK(r.expect_end());
  // The kind is checked before the other fields are required, so that a block of
  // another kind is reported as such rather than by the first field it lacks.
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "operation"));
  // The kind is checked above and optional fields are not listed. The error names the key at the
  // field's index in kOperationKeys; for example, kTime (8) gives "time".
  for (Field f : {kParents, kView, kAuthor, kTime, kDescription})
    if (!has[f]) return fail(missing_field(*(kOperationKeys.begin() + f)));
  return op;
}

}  // namespace vesk
