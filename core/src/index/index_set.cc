/*
 * Encodes and decodes the IndexSet record as a CBOR map. It holds a "_kind" of "index_set",
 * optional label and property link maps, and optional outgoing and incoming links. Empty or unset
 * fields are left out on encode, and absent or null fields stay empty on decode. Unknown keys are
 * read into `extra` and passed to write_extra on encode. load_index_set fetches the required block
 * and decodes it.
 */
#include "index/index_set.h"

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {
// The order must match the Field enum, since read_record reports a key as its index in this list.
const std::initializer_list<std::string_view> kKnown = {
    "_kind", "nodes_by_label", "nodes_by_prop", "outgoing", "incoming"};

// Indices into kKnown.
enum Field { kKind, kNodesByLabel, kNodesByProp, kOutgoing, kIncoming };

void write_link_map(CborWriter& w, const std::map<std::string, Cid>& m) {
  CborMap inner;
  for (const auto& [k, c] : m) inner.key(k).link(c);
  inner.write_to(w);
}

Result<std::map<std::string, Cid>> read_link_map(CborReader& r, int depth) {
  return read_text_map<std::map<std::string, Cid>>(
      r, depth, [](CborReader& rr, int) { return rr.read_link(); });
}
}  // namespace

Result<Encoded> encode_index_set(const IndexSet& set) {
  std::string out;
  CborWriter w(out);
  CborMap m;
  m.key("_kind").text("index_set");
  // An empty map is omitted rather than written empty; decoding an absent field leaves it empty,
  // so both read back the same.
  if (!set.nodes_by_label.empty()) write_link_map(m.key("nodes_by_label"), set.nodes_by_label);
  if (!set.nodes_by_prop.empty()) {
    CborMap labels;
    for (const auto& [label, props] : set.nodes_by_prop) write_link_map(labels.key(label), props);
    labels.write_to(m.key("nodes_by_prop"));
  }
  if (set.outgoing) m.key("outgoing").link(*set.outgoing);
  if (set.incoming) m.key("incoming").link(*set.incoming);
  // Writes the fields held in `extra`, passing the known names alongside.
  write_extra(m, w, set.extra, kKnown);
  m.write_to(w);
  return finish_encoding(w, std::move(out));
}

Result<IndexSet> decode_index_set(ByteView bytes) {
  CborReader r(bytes);
  IndexSet set;
  std::optional<std::string> kind;
  VESK_CHECK(read_record(r, kKnown, 0, [&](int index, std::string key) -> Status {
    // A negative index marks a key outside kKnown; it is kept in `extra` at depth 1.
    if (index < 0) return read_extra_field(r, std::move(key), set.extra, 1);
    // A null stands for an absent known field; unknown keys keep any value, null too.
    if (index != kKind && r.skip_null()) return {};
    switch (Field(index)) {
      case kKind: {
        // "_kind" is not allowed the null shortcut, so a null kind fails here.
        VESK_TRY(k, r.read_text());
        kind = std::move(k);
        return {};
      }
      case kNodesByLabel: {
        VESK_TRY(m, read_link_map(r, 1));
        set.nodes_by_label = std::move(m);
        return {};
      }
      case kNodesByProp: {
        using Props = std::map<std::string, std::map<std::string, Cid>>;
        // The outer map is keyed by label, and each inner link map by property name.
        VESK_TRY(m, read_text_map<Props>(r, 1, [](CborReader& rr, int d) {
                   return read_link_map(rr, d);
                 }));
        set.nodes_by_prop = std::move(m);
        return {};
      }
      case kOutgoing: {
        VESK_TRY(c, r.read_link());
        set.outgoing = c;
        return {};
      }
      case kIncoming: {
        VESK_TRY(c, r.read_link());
        set.incoming = c;
        return {};
      }
    }
    return {};
  }));
  // The kind is checked only after the whole map and its end are read, so errors in other fields
  // surface first.
  VESK_CHECK(r.expect_end());
  if (!kind) return fail(missing_field("_kind"));
  VESK_CHECK(check_kind(*kind, "index_set"));
  return set;
}

Result<IndexSet> load_index_set(const Blockstore& store, const Cid& cid) {
  // A block absent from the store fails here with the store's error, before any decoding.
  VESK_TRY(bytes, store.get_required(cid));
  return decode_index_set(bytes.view());
}

}  // namespace vesk
