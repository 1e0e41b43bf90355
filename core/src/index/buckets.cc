/*
 * Turns the three index bucket types (outgoing adjacency, incoming adjacency and embeddings) into
 * canonical CBOR maps and back, and loads them from a block store by CID. Each bucket is a map
 * with a "_kind" text naming its type, one entry list, and any unrecognised top-level keys.
 * Decoding keeps those unknown keys in `extra`, and encoding writes them back. Encoders sort the
 * entries first, so the same set always gives the same bytes, then emit keys in canonical order by
 * hand. Decoders go through read_record, whose callback gets the key's position in the known list
 * or a negative index for an unknown key.
 */
#include "vesk/index/buckets.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "vesk/codec/cbor_reader.h"
#include "objects/fields.h"

namespace vesk {
namespace {

// A bucket's own keys: "_kind", then the entry list (named per kind).
const std::initializer_list<std::string_view> kAdjacencyKnown = {"_kind", "edges"};
// Both adjacency kinds share kAdjacencyKnown, since both name their list "edges".
const std::initializer_list<std::string_view> kEmbeddingKnown = {"_kind", "entries"};
// These indices are positions in the known-key lists, so each list must keep "_kind" first and its
// list key second.
enum BucketField { kBucketKind, kBucketList };

// Entry maps are written straight into the output with their keys already in canonical
// order (shorter encoded key first, then bytewise); only a bucket with `extra` keys goes
// through CborMap, which sorts. `size_hint` is the expected length of the output.
template <class Bucket, class WriteEntry>
Result<Encoded> encode_bucket(const Bucket& bucket, const char* kind, const char* list_key,
                              const auto& items, WriteEntry&& write_entry,
                              std::initializer_list<std::string_view> known, size_t size_hint) {
  std::string out;
  // size_hint only sizes the reservation; a wrong guess costs a reallocation, not correctness.
  out.reserve(size_hint);
  CborWriter w(out);
  auto write_list = [&](CborWriter& lw) {
    lw.array(items.size());
    for (const auto& e : items) write_entry(lw, e);
  };
  // With no extra keys, the map has exactly two pairs in a fixed order, so they are written
  // directly without sorting.
  if (bucket.extra.empty()) {
    // "_kind" sorts before "edges" (same length, "_" < "e") and before "entries".
    w.head(5, 2);
    w.text("_kind");
    w.text(kind);
    w.text(list_key);
    write_list(w);
  } else {
    // With extra keys present, CborMap gathers all pairs and orders them before they are written.
    CborMap m;
    m.key("_kind").text(kind);
    write_list(m.key(list_key));
    write_extra(m, w, bucket.extra, known);
    m.write_to(w);
  }
  return finish_encoding(w, std::move(out));
}

// Reads a bucket map: "_kind" (checked against `kind`), the entry list under `list_key`
// (required when `list_required`), other keys into `extra`.
template <class Entry, class ReadEntry>
Status decode_bucket(CborReader& r, const char* kind, const char* list_key, bool list_required,
                     std::initializer_list<std::string_view> known, std::vector<Entry>& entries,
                     Value::Map& extra, ReadEntry&& read_entry) {
  std::optional<std::string> got_kind;
  bool has_list = false;
  // Depth 0 is the bucket map; entry lists are read at depth 1 and each entry's fields one level
  // deeper.
  VESK_CHECK(read_record(r, known, 0, [&](int index, std::string key) -> Status {
    switch (index) {
      case kBucketKind: {
        if (Status read = read_text_into(r, got_kind); !read) return read;
        // "_kind" sorts before the entry list, so a bucket of another kind is reported as
        // such rather than by the first entry that does not fit this kind's layout.
        return check_kind(*got_kind, kind);
      }
      case kBucketList:
        has_list = true;
        return assign_read(entries, read_list<Entry>(r, 1, read_entry));
      default:
        return read_extra_field(r, std::move(key), extra, 1);
    }
  }));
  // Anything left after the bucket map fails decoding.
  VESK_CHECK(r.expect_end());
  if (!got_kind) return fail(missing_field("_kind"));
  // Only embedding buckets pass list_required as false, so a missing "entries" decodes as an empty
  // list.
  if (!has_list && list_required) return fail(missing_field(list_key));
  return {};
}

// Reads an entry map whose known keys are `known`; unknown keys are skipped.
template <class F>
Status read_entry_fields(CborReader& r, int depth, std::initializer_list<std::string_view> known,
                         F&& on_known) {
  // Unknown entry keys are skipped and dropped, unlike unknown bucket-level keys, which are kept;
  // this set belongs to one entry only.
  std::set<std::string> ignored;
  return read_record(r, known, depth, [&](int index, std::string key) -> Status {
    // A negative index marks a key that is not in `known`.
    if (index < 0) return skip_ignored_field(r, std::move(key), ignored, depth + 1);
    return on_known(index);
  });
}

Result<AdjacencyEntry> read_adjacency_entry(CborReader& r, int depth) {
  std::optional<std::string> label;
  std::optional<Cid> edge;
  // The enumerators follow the order of the key list passed below, because read_record reports
  // keys by their position in that list.
  enum Field { kLabel, kEdge };
  VESK_CHECK(read_entry_fields(r, depth, {"label", "edge"}, [&](int index) -> Status {
    switch (Field(index)) {
      case kLabel: return read_text_into(r, label);
      case kEdge: return read_link_into(r, edge);
    }
    return {};
  }));
  // Edge is checked before label, so an entry missing both reports "edge".
  if (!edge) return fail(missing_field("edge"));
  if (!label) return fail(missing_field("label"));
  return AdjacencyEntry{std::move(*label), *edge};
}

Result<IncomingAdjacencyEntry> read_incoming_entry(CborReader& r, int depth) {
  std::optional<std::string> label;
  std::optional<prolly::ProllyKey> src;
  std::optional<Cid> edge;
  enum Field { kLabel, kSrc, kEdge };
  VESK_CHECK(read_entry_fields(r, depth, {"label", "src", "edge"}, [&](int index) -> Status {
    switch (Field(index)) {
      case kLabel: return read_text_into(r, label);
      case kSrc: {
        VESK_TRY(b, r.read_bytes());
        // The key bytes must also be accepted by ProllyKey::from_bytes; a failure there fails the
        // whole entry.
        return assign_read(src, prolly::ProllyKey::from_bytes(as_bytes(b)));
      }
      case kEdge: return read_link_into(r, edge);
    }
    return {};
  }));
  if (!src) return fail(missing_field("src"));
  if (!edge) return fail(missing_field("edge"));
  if (!label) return fail(missing_field("label"));
  return IncomingAdjacencyEntry{std::move(*label), *src, *edge};
}

Result<EmbeddingEntry> read_embedding_entry(CborReader& r, int depth) {
  std::optional<std::string> model;
  std::optional<Embedding> embedding;
  enum Field { kModel, kEmbedding };
  VESK_CHECK(read_entry_fields(r, depth, {"model", "embedding"}, [&](int index) -> Status {
    switch (Field(index)) {
      case kModel: return read_text_into(r, model);
      // The embedding is a nested map, read one level below the entry.
      case kEmbedding: return assign_read(embedding, decode_embedding(r, depth + 1));
    }
    return {};
  }));
  if (!model) return fail(missing_field("model"));
  if (!embedding) return fail(missing_field("embedding"));
  return EmbeddingEntry{std::move(*model), std::move(*embedding)};
}

}  // namespace

// Takes the bucket by value so it can sort its own copy; ties on label are broken by the edge CID.
Result<Encoded> encode_adjacency_bucket(AdjacencyBucket b) {
  std::sort(b.edges.begin(), b.edges.end(), [](const auto& x, const auto& y) {
    return std::tie(x.label, x.edge) < std::tie(y.label, y.edge);
  });
  // Entry keys are written shortest first: "edge" (4 characters) before "label" (5).
  return encode_bucket(b, "adjacency_bucket", "edges", b.edges,
                       [](CborWriter& w, const AdjacencyEntry& e) {
                         w.head(5, 2);
                         w.text("edge");
                         w.link(e.edge);
                         w.text("label");
                         w.text(e.label);
                       },
                       kAdjacencyKnown, 32 + 64 * b.edges.size());
}

Result<Encoded> encode_incoming_adjacency_bucket(IncomingAdjacencyBucket b) {
  std::sort(b.edges.begin(), b.edges.end(), [](const auto& x, const auto& y) {
    return std::tie(x.label, x.src, x.edge) < std::tie(y.label, y.src, y.edge);
  });
  return encode_bucket(b, "incoming_adjacency_bucket", "edges", b.edges,
                       [](CborWriter& w, const IncomingAdjacencyEntry& e) {
                         // Three pairs in canonical order: "src", "edge" and "label", by
                         // increasing length.
                         w.head(5, 3);
                         w.text("src");
                         w.bytes(e.src.view());
                         w.text("edge");
                         w.link(e.edge);
                         w.text("label");
                         w.text(e.label);
                       },
                       kAdjacencyKnown, 32 + 88 * b.edges.size());
}

Result<Encoded> encode_embedding_bucket(EmbeddingBucket b) {
  // Entries are ordered by model only; stable_sort keeps entries with equal models in their input
  // order, and that order carries into the output.
  std::stable_sort(b.entries.begin(), b.entries.end(),
                   [](const auto& x, const auto& y) { return x.model < y.model; });
  size_t size_hint = 32;
  for (const EmbeddingEntry& e : b.entries)
    size_hint += 64 + e.model.size() + e.embedding.model.size() + e.embedding.vector.size();
  return encode_bucket(b, "embedding_bucket", "entries", b.entries,
                       [](CborWriter& w, const EmbeddingEntry& e) {
                         // "model" is shorter than "embedding", so it is written first.
                         w.head(5, 2);
                         w.text("model");
                         w.text(e.model);
                         w.text("embedding");
                         encode_embedding(w, e.embedding);
                       },
                       kEmbeddingKnown, size_hint);
}

Result<AdjacencyBucket> decode_adjacency_bucket(ByteView bytes) {
  CborReader r(bytes);
  AdjacencyBucket b;
  VESK_CHECK(decode_bucket(r, "adjacency_bucket", "edges", true, kAdjacencyKnown, b.edges,
                           b.extra, read_adjacency_entry));
  return b;
}

Result<IncomingAdjacencyBucket> decode_incoming_adjacency_bucket(ByteView bytes) {
  CborReader r(bytes);
  IncomingAdjacencyBucket b;
  VESK_CHECK(decode_bucket(r, "incoming_adjacency_bucket", "edges", true, kAdjacencyKnown,
                           b.edges, b.extra, read_incoming_entry));
  return b;
}

Result<EmbeddingBucket> decode_embedding_bucket(ByteView bytes) {
  CborReader r(bytes);
  EmbeddingBucket b;
  VESK_CHECK(decode_bucket(r, "embedding_bucket", "entries", false, kEmbeddingKnown, b.entries,
                           b.extra, read_embedding_entry));
  return b;
}

Result<AdjacencyBucket> load_adjacency_bucket(const Blockstore& s, const Cid& cid) {
  // get_required fetches the block, and its bytes are decoded just like any other encoded bucket.
  VESK_TRY(bytes, s.get_required(cid));
  return decode_adjacency_bucket(bytes.view());
}

Result<IncomingAdjacencyBucket> load_incoming_adjacency_bucket(const Blockstore& s,
                                                               const Cid& cid) {
  VESK_TRY(bytes, s.get_required(cid));
  return decode_incoming_adjacency_bucket(bytes.view());
}

Result<EmbeddingBucket> load_embedding_bucket(const Blockstore& s, const Cid& cid) {
  VESK_TRY(bytes, s.get_required(cid));
  return decode_embedding_bucket(bytes.view());
}

}  // namespace vesk
