/*
 * Encodes a prolly tree chunk, leaf or internal, to CBOR and decodes it back, checking shape in
 * both directions. A leaf holds (key, link) entries; an internal chunk holds child links plus one
 * fewer boundary keys, and neither may carry the other's fields. The encoder checks shape first,
 * then writes the known keys directly in a fixed order when there are no extra fields, or through
 * a CborMap otherwise. The decoder collects each field as an optional, where an absent key and a
 * null both leave it unset and an empty list sets it. It checks the kind, the leaf flag and the
 * shape only after the whole map is read.
 */
#include "prolly/chunk.h"

#include <algorithm>
#include <optional>
#include <string>

#include "vesk/codec/cbor_reader.h"

namespace vesk::prolly {
namespace {

constexpr std::string_view kKind = "_kind";
constexpr std::string_view kLeaf = "leaf";
constexpr std::string_view kEntries = "entries";
constexpr std::string_view kBoundaries = "boundaries";
constexpr std::string_view kChildren = "children";
// Indices into the decoder's list of known keys.
enum class ChunkField { kKindField, kLeafField, kEntriesField, kBoundariesField, kChildrenField };

// Lets check_shape reject extra fields that would put a known key into the map a second time.
bool is_known_key(std::string_view k) {
  return k == kKind || k == kLeaf || k == kEntries || k == kBoundaries || k == kChildren;
}

// For example, 2 boundaries with 4 children gives "internal chunk: boundaries.len()=2 must equal
// children.len()-1 (4-1)".
std::string count_mismatch(size_t boundaries, size_t children) {
  return "internal chunk: boundaries.len()=" + std::to_string(boundaries) +
         " must equal children.len()-1 (" + std::to_string(children) + "-1)";
}

void write_entries(CborWriter& w, const std::vector<ProllyEntry>& entries) {
  w.array(entries.size());
  for (const ProllyEntry& e : entries) {
    w.array(2);
    w.bytes(e.key.view());
    w.link(e.value);
  }
}

void write_boundaries(CborWriter& w, const std::vector<ProllyKey>& boundaries) {
  w.array(boundaries.size());
  for (const ProllyKey& k : boundaries) w.bytes(k.view());
}

void write_children(CborWriter& w, const std::vector<Cid>& children) {
  w.array(children.size());
  for (const Cid& c : children) w.link(c);
}

// An internal chunk with n children needs n - 1 boundaries, so it must have at least one child; a
// leaf with no entries passes.
Status check_shape(const ProllyChunk& c) {
  if (c.leaf) {
    if (!c.boundaries.empty() || !c.children.empty())
      return fail(Error::encode("leaf chunk must not carry 'boundaries' or 'children'"));
  } else {
    if (!c.entries.empty()) return fail(Error::encode("internal chunk must not carry 'entries'"));
    if (c.boundaries.size() + 1 != c.children.size())
      return fail(Error::encode(count_mismatch(c.boundaries.size(), c.children.size())));
  }
  for (const auto& [key, value] : c.extra) {
    if (is_known_key(key))
      return fail(Error::encode("extra field `" + key + "` repeats a known field"));
  }
  return {};
}

// Room for the map head and the fixed fields, plus each item at its usual size.
size_t size_hint(const ProllyChunk& c) {
  // This only sizes the reserve, and the string grows past it if needed; a leaf of 100 entries
  // reserves 32 + 6000 = 6032 bytes.
  return 32 + 60 * c.entries.size() + 18 * c.boundaries.size() + 42 * c.children.size();
}

Result<ProllyKey> read_key(CborReader& r) {
  VESK_TRY(raw, r.read_bytes_view());
  return ProllyKey::from_bytes(raw);
}

Status read_entries(CborReader& r, std::optional<std::vector<ProllyEntry>>& out) {
  // A null leaves out unset, the same as an absent key, so a leaf with a null "entries" fails as
  // missing 'entries'.
  if (r.skip_null()) return {};
  VESK_TRY(n, r.read_array_len());
  std::vector<ProllyEntry> entries;
  entries.reserve(reserve_for(n));
  for (uint64_t i = 0; i < n; ++i) {
    VESK_TRY(len, r.read_array_len());
    // Each entry must be a two-element array; any other length fails the whole chunk instead of
    // being skipped.
    if (len != 2)
      return fail(Error::decode("invalid length " + std::to_string(len) +
                                ", expected a [key, link] pair"));
    VESK_TRY(key, read_key(r));
    VESK_TRY(value, r.read_link());
    entries.push_back({key, value});
  }
  out = std::move(entries);
  return {};
}

Status read_boundaries(CborReader& r, std::optional<std::vector<ProllyKey>>& out) {
  if (r.skip_null()) return {};
  VESK_TRY(n, r.read_array_len());
  std::vector<ProllyKey> keys;
  keys.reserve(reserve_for(n));
  for (uint64_t i = 0; i < n; ++i) {
    VESK_TRY(key, read_key(r));
    keys.push_back(key);
  }
  out = std::move(keys);
  return {};
}

Status read_children(CborReader& r, std::optional<std::vector<Cid>>& out) {
  if (r.skip_null()) return {};
  VESK_TRY(n, r.read_array_len());
  std::vector<Cid> cids;
  cids.reserve(reserve_for(n));
  for (uint64_t i = 0; i < n; ++i) {
    VESK_TRY(cid, r.read_link());
    cids.push_back(cid);
  }
  out = std::move(cids);
  return {};
}

}  // namespace

Result<Encoded> encode_chunk(const ProllyChunk& chunk) {
  // Shape errors are caught before any bytes are written, so a malformed chunk yields no encoding
  // at all.
  VESK_CHECK(check_shape(chunk));
  std::string out;
  out.reserve(size_hint(chunk));
  CborWriter w(out);
  // Without extras the pair count is known up front: 3 for a leaf (leaf, _kind, entries) and 4 for
  // an internal chunk. CBOR major type 5 is a map head.
  if (chunk.extra.empty()) {
    // The known keys in canonical order: "leaf", "_kind", then "entries" or
    // "children", "boundaries" (shorter keys first).
    w.head(5, chunk.leaf ? 3 : 4);
    w.text(kLeaf);
    w.boolean(chunk.leaf);
    w.text(kKind);
    w.text(kTreeKind);
    if (chunk.leaf) {
      w.text(kEntries);
      write_entries(w, chunk.entries);
    } else {
      w.text(kChildren);
      write_children(w, chunk.children);
      w.text(kBoundaries);
      write_boundaries(w, chunk.boundaries);
    }
  } else {
    // check_shape has already rejected extras that repeat a known key, so each key is added to the
    // map only once.
    CborMap m;
    m.key(kLeaf).boolean(chunk.leaf);
    m.key(kKind).text(kTreeKind);
    if (chunk.leaf) {
      write_entries(m.key(kEntries), chunk.entries);
    } else {
      write_children(m.key(kChildren), chunk.children);
      write_boundaries(m.key(kBoundaries), chunk.boundaries);
    }
    for (const auto& [key, value] : chunk.extra) m.key(key).value(value);
    m.write_to(w);
  }
  return finish_encoding(w, std::move(out));
}

Result<ProllyChunk> decode_chunk(ByteView bytes) {
  CborReader r(bytes);
  std::optional<std::string> kind;
  std::optional<bool> leaf;
  std::optional<std::vector<ProllyEntry>> entries;
  std::optional<std::vector<ProllyKey>> boundaries;
  std::optional<std::vector<Cid>> children;
  Value::Map extra;

  // Unknown keys are kept in extra at depth 1 and stored on the chunk, so encode_chunk writes them
  // back.
  VESK_CHECK(read_record(r, {kKind, kLeaf, kEntries, kBoundaries, kChildren}, 0,
                         [&](int index, std::string key) -> Status {
                           if (index < 0) return read_extra_field(r, std::move(key), extra, 1);
                           switch (ChunkField(index)) {
                             case ChunkField::kKindField: {
                               VESK_TRY(t, r.read_text());
                               kind = std::move(t);
                               return {};
                             }
                             case ChunkField::kLeafField: {
                               VESK_TRY(b, r.read_bool());
                               leaf = b;
                               return {};
                             }
                             case ChunkField::kEntriesField:
                               return read_entries(r, entries);
                             case ChunkField::kBoundariesField:
                               return read_boundaries(r, boundaries);
                             case ChunkField::kChildrenField:
                               return read_children(r, children);
                           }
                           return {};
                         }));
  VESK_CHECK(r.expect_end());
  // A missing kind is reported before a missing leaf flag, and both before a wrong kind value.
  if (!kind) return fail(missing_field(kKind));
  if (!leaf) return fail(missing_field(kLeaf));
  if (*kind != kTreeKind) return fail(wrong_kind(kTreeKind, *kind));

  ProllyChunk chunk;
  chunk.leaf = *leaf;
  chunk.extra = std::move(extra);
  // These checks repeat check_shape's rules and also require the lists the variant needs; for
  // example, an internal chunk with 3 boundaries and 3 children fails with the count message.
  if (*leaf) {
    // An empty entries list is accepted, which is how the empty tree's leaf decodes.
    if (!entries) return fail(Error::decode("leaf chunk missing 'entries'"));
    if (boundaries || children)
      return fail(Error::decode("leaf chunk must not carry 'boundaries' or 'children'"));
    chunk.entries = std::move(*entries);
  } else {
    if (!boundaries) return fail(Error::decode("internal chunk missing 'boundaries'"));
    if (!children) return fail(Error::decode("internal chunk missing 'children'"));
    if (entries) return fail(Error::decode("internal chunk must not carry 'entries'"));
    if (boundaries->size() + 1 != children->size())
      return fail(Error::decode(count_mismatch(boundaries->size(), children->size())));
    chunk.boundaries = std::move(*boundaries);
    chunk.children = std::move(*children);
  }
  return chunk;
}

}  // namespace vesk::prolly
