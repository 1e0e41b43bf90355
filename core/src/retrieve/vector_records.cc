/*
 * Encodes and decodes the records a persisted dense index is stored as: segment records (ids, row
 * blocks, optional node versions), origin records (runs of embedding and node id pairs), and
 * manifests that list both by digest. Integers are written little-endian byte by byte, and floats
 * are written as little-endian bits on any host. Segment and origin records are keyed by a prefix
 * plus the BLAKE3-256 digest of their bytes, so record_matches_key can recheck content against
 * key. Each part carries a RecordSum checksum, and the readers reject sizes and header fields
 * other than those the encoders write.
 */
#include "retrieve/vector_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vesk/codec/hash.h"
#include "vesk/prolly/key.h"

namespace vesk {
namespace {

constexpr char kSegmentMagic[] = "VSEG";
constexpr char kOriginMagic[] = "VORG";
constexpr char kManifestMagic[] = "VMAN";
// Segment header, as encode_segment_record writes it: magic at 0, version at 4, dim at 8, rows at
// 12, ids sum at 16, blocks sum at 24, node-versions sum at 32, versions flag at 40, and zero at
// 44.
constexpr size_t kSegmentHeader = 48;
// Origin header: magic, version, entry count, zero, then the body's sum at 16.
constexpr size_t kOriginHeader = 24;
constexpr size_t kDigest = 32;

Error damaged(const std::string& what) { return Error::io("derived record: " + what); }

// Little-endian on every host, e.g. 0x01020304 is written as bytes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// Prefix (5 bytes) followed by the 32 raw digest bytes, so content keys are 37 bytes long.
std::string digest_key(const char* prefix, ByteView value) {
  Digest32 d = blake3_256(value);
  return std::string(prefix) + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// On big-endian hosts each float's bits go out as a little-endian u32, so the record bytes match
// those a little-endian host writes.
void put_floats(std::string& out, const float* v, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(v), n * sizeof(float));
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &v[i], 4);
      put_u32(out, bits);
    }
  }
}

}  // namespace

// Sixteen lanes: word n goes to lane n % 16, where a_ sums the words and b_ sums the running a_.
// Only whole 4-byte words are summed, and a shorter tail is ignored (record_sum pads it).
void RecordSum::add(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  // Whole groups of 16 words when aligned to a group: the vectorisable loop.
  if (words_ % 16 == 0) {
    // The lanes in locals: stores to the members could alias `bytes` (bytes alias
    // everything), which would keep them in memory on every step.
    uint32_t a[16], b[16];
    std::memcpy(a, a_, sizeof a);
    std::memcpy(b, b_, sizeof b);
    for (; i + 64 <= size; i += 64) {
      uint32_t w[16];
      std::memcpy(w, bytes + i, 64);
      // Words are read as little-endian, so the sum is the same on every host.
      if constexpr (std::endian::native != std::endian::little)
        for (auto& x : w) x = get_u32(reinterpret_cast<const uint8_t*>(&x));
      for (int j = 0; j < 16; ++j) {
        a[j] += w[j];
        b[j] += a[j];
      }
    }
    std::memcpy(a_, a, sizeof a);
    std::memcpy(b_, b, sizeof b);
    // Fewer than 64 bytes remain; the loop below sums them word by word.
    words_ += i / 4;
  }
  // Also the whole path when an earlier add left words_ off a multiple of 16.
  for (; i + 4 <= size; i += 4) {
    const size_t j = words_++ % 16;
    a_[j] += get_u32(bytes + i);
    b_[j] += a_[j];
  }
}

uint64_t RecordSum::value() const {
  // Mixing in words_ makes runs of zero words of different lengths give different values, since
  // they leave every lane at zero.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ words_;
  for (int j = 0; j < 16; ++j) {
    h = (h ^ a_[j]) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ b_[j]) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
  }
  return h;
}

// E.g. 10 bytes: the first 8 are summed as two words, and the last 2 as a third word ending in two
// zero bytes.
uint64_t record_sum(ByteView bytes) {
  RecordSum s;
  s.add(bytes.data(), bytes.size() & ~size_t(3));
  // A tail shorter than a word is summed as one zero-padded word.
  if (size_t tail = bytes.size() & 3) {
    uint8_t w[4] = {};
    std::memcpy(w, bytes.data() + bytes.size() - tail, tail);
    s.add(w, 4);
  }
  return s.value();
}

std::string segment_record_key(ByteView value) { return digest_key("vseg1", value); }
std::string origin_record_key(ByteView value) { return digest_key("vorg1", value); }

// Only the two content-keyed prefixes can be checked; a manifest key is not a digest of its value,
// so it gives false.
bool record_matches_key(std::string_view key, ByteView value) {
  if (key.starts_with("vseg1")) return segment_record_key(value) == key;
  if (key.starts_with("vorg1")) return origin_record_key(value) == key;
  return false;
}
std::string segment_key_of(ByteView digest) { return "vseg1" + std::string(as_chars(digest)); }
std::string origin_key_of(ByteView digest) { return "vorg1" + std::string(as_chars(digest)); }

// The key changes with the record version, row layout, node and embedding roots and model. The
// length prefix keeps the model's bytes from running into the fields before it.
std::string manifest_record_key(const Cid& nodes, const std::optional<Cid>& embeddings,
                                std::string_view model, unsigned segment_bits) {
  std::string what = "vesk dense index";
  put_u32(what, kVectorRecordVersion);
  put_u32(what, segment_bits);
  put_u32(what, uint32_t(kRowBlock));
  what += nodes.to_binary();
  what.push_back(embeddings ? 1 : 0);
  if (embeddings) what += embeddings->to_binary();
  put_u64(what, model.size());
  what += model;
  return digest_key("vman1", as_bytes(what));
}

std::string encode_segment_record(const RowSegment& segment, std::span<const StableId> ids,
                                  uint32_t dim) {
  // Rows are padded to whole blocks of kRowBlock, and a zero dim stores no floats.
  const size_t floats = dim == 0 ? 0 : segment.block_count() * size_t(dim) * kRowBlock;
  const bool versions = segment.has_node_versions();
  std::string out;
  out.reserve(kSegmentHeader + ids.size() * 16 + floats * 4 +
              (versions ? segment.node_cids.size() : 0));
  out.append(kSegmentMagic, 4);
  put_u32(out, kVectorRecordVersion);
  put_u32(out, dim);
  put_u32(out, uint32_t(segment.rows));
  // Both sums cover bytes that are appended below, so they are filled in by the replace at the
  // end.
  put_u64(out, 0);  // ids_sum, below
  put_u64(out, 0);  // blocks_sum, below
  // Zero without versions: segment_parts rejects any other value.
  put_u64(out, versions ? record_sum(as_bytes(segment.node_cids)) : 0);
  put_u32(out, versions ? 1 : 0);
  put_u32(out, 0);
  for (const auto& id : ids) out.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  put_floats(out, segment.blocks.data(), floats);
  if (versions) out += segment.node_cids;
  const auto* base = reinterpret_cast<const uint8_t*>(out.data());
  std::string sums;
  put_u64(sums, record_sum(ByteView(base + kSegmentHeader, ids.size() * 16)));
  put_u64(sums, record_sum(ByteView(base + kSegmentHeader + ids.size() * 16, floats * 4)));
  // Overwrites the two 8-byte placeholders at 16 and 24.
  out.replace(16, 16, sums);
  return out;
}

namespace {

// A segment record's header and size checked against (dim, rows), its parts located; no
// sum checked.
Result<SegmentRecordView> segment_parts(ByteView value, uint32_t dim, size_t rows) {
  if (value.size() < kSegmentHeader || std::memcmp(value.data(), kSegmentMagic, 4) != 0)
    return fail(damaged("not a segment"));
  const uint8_t* p = value.data();
  if (get_u32(p + 4) != kVectorRecordVersion || get_u32(p + 8) != dim ||
      get_u32(p + 12) != rows || get_u32(p + 40) > 1 || get_u32(p + 44) != 0)
    return fail(damaged("segment header"));
  const bool versions = get_u32(p + 40) == 1;
  // One way to write each segment: no versions means a zero sum, and a segment without
  // rows has none.
  if (versions ? rows == 0 : get_u64(p + 32) != 0) return fail(damaged("segment header"));
  // Rounded up: kRowBlock + 1 rows need 2 blocks.
  const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  const size_t ids = rows * 16;
  const size_t floats = blocks * size_t(dim) * kRowBlock * 4;
  const size_t cids = versions ? rows * kNodeCidBytes : 0;
  // An exact size means every part located below lies within the value.
  if (value.size() != kSegmentHeader + ids + floats + cids) return fail(damaged("segment size"));
  SegmentRecordView view;
  view.ids = value.subspan(kSegmentHeader, ids);
  view.blocks = reinterpret_cast<const float*>(p + kSegmentHeader + ids);
  // Returned unchecked: segment_in_memory compares it with the mapped segment's sum and the
  // recomputed one.
  view.blocks_sum = get_u64(p + 24);
  view.node_cids = value.subspan(kSegmentHeader + ids + floats, cids);
  return view;
}

}  // namespace

Result<SegmentRecordView> read_segment_record(ByteView value, uint32_t dim, size_t rows,
                                              bool check_node_cids) {
  VESK_TRY(view, segment_parts(value, dim, rows));
  // The ids and, on request, the node versions are checked here; the row blocks are not.
  if (record_sum(view.ids) != get_u64(value.data() + 16)) return fail(damaged("segment ids"));
  if (check_node_cids && record_sum(view.node_cids) != get_u64(value.data() + 32))
    return fail(damaged("segment node versions"));
  return view;
}

// No sum is checked; a malformed record gives an empty span.
std::span<const uint8_t> segment_node_cids(ByteView value, uint32_t dim, size_t rows) {
  auto view = segment_parts(value, dim, rows);
  return view ? view->node_cids : std::span<const uint8_t>();
}

// 32 bytes per entry: the embedding id, then the node id.
std::string encode_origin_record(std::span<const NodeEmbeddingKey> entries) {
  std::string body;
  body.reserve(entries.size() * 32);
  for (const auto& e : entries) {
    body.append(reinterpret_cast<const char*>(e.embedding.bytes.data()), 16);
    body.append(reinterpret_cast<const char*>(e.node.bytes.data()), 16);
  }
  std::string out(kOriginMagic, 4);
  put_u32(out, kVectorRecordVersion);
  put_u32(out, uint32_t(entries.size()));
  put_u32(out, 0);
  put_u64(out, record_sum(as_bytes(body)));
  return out + body;
}

// Nothing is appended to `out` unless every check passes, so a failed read leaves it as it was.
Status read_origin_record(ByteView value, size_t count, std::vector<NodeEmbeddingKey>& out) {
  if (value.size() != kOriginHeader + count * 32 || std::memcmp(value.data(), kOriginMagic, 4) != 0)
    return fail(damaged("origin size"));
  const uint8_t* p = value.data();
  if (get_u32(p + 4) != kVectorRecordVersion || get_u32(p + 8) != count || get_u32(p + 12) != 0)
    return fail(damaged("origin header"));
  ByteView body = value.subspan(kOriginHeader);
  if (record_sum(body) != get_u64(p + 16)) return fail(damaged("origin sum"));
  for (size_t i = 0; i < count; ++i) {
    NodeEmbeddingKey e;
    std::memcpy(e.embedding.bytes.data(), body.data() + i * 32, 16);
    std::memcpy(e.node.bytes.data(), body.data() + i * 32 + 16, 16);
    out.push_back(e);
  }
  return {};
}

// Layout: magic, version, dim, segment_bits, flags at 16 (1 for a dimension source, 2 for an
// origin), source at 20, segment count at 36, run count at 40, the key's 32-byte digest at 44,
// then 36 bytes per part, then a sum of everything before it.
std::string encode_manifest(const Manifest& m, std::string_view key) {
  std::string out(kManifestMagic, 4);
  put_u32(out, kVectorRecordVersion);
  put_u32(out, m.dim);
  put_u32(out, m.segment_bits);
  put_u32(out, (m.dim_source ? 1u : 0u) | (m.has_origin ? 2u : 0u));
  if (m.dim_source)
    out.append(reinterpret_cast<const char*>(m.dim_source->bytes.data()), 16);
  else
    out.append(16, '\0');
  put_u32(out, uint32_t(m.segments.size()));
  put_u32(out, uint32_t(m.origin.size()));
  out += key.substr(key.size() - kDigest);
  for (const auto* parts : {&m.segments, &m.origin}) {
    for (const auto& part : *parts) {
      out += part.digest;
      put_u32(out, part.count);
    }
  }
  put_u64(out, record_sum(as_bytes(out)));
  return out;
}

// Tells a manifest of another record version apart from a damaged one.
bool manifest_of_another_version(ByteView value) {
  return value.size() >= 8 && std::memcmp(value.data(), kManifestMagic, 4) == 0 &&
         get_u32(value.data() + 4) != kVectorRecordVersion;
}

Result<Manifest> read_manifest(ByteView value, std::string_view key) {
  constexpr size_t kFixed = 44 + kDigest;
  if (value.size() < kFixed + 8 || std::memcmp(value.data(), kManifestMagic, 4) != 0)
    return fail(damaged("not a manifest"));
  const uint8_t* p = value.data();
  const size_t body = value.size() - 8;
  // The sum is checked before any header field is trusted.
  if (record_sum(value.first(body)) != get_u64(p + body)) return fail(damaged("manifest sum"));
  Manifest m;
  const uint32_t flags = get_u32(p + 16);
  if (get_u32(p + 4) != kVectorRecordVersion || (flags & ~3u) != 0)
    return fail(damaged("manifest header"));
  m.dim = get_u32(p + 8);
  m.segment_bits = get_u32(p + 12);
  if (flags & 1u) {
    StableId id;
    std::memcpy(id.bytes.data(), p + 20, 16);
    m.dim_source = id;
  } else if (std::any_of(p + 20, p + 36, [](uint8_t b) { return b != 0; })) {
    return fail(damaged("manifest header"));  // written as zeros without a source
  }
  m.has_origin = (flags & 2u) != 0;
  // The stored digest must equal the key's last 32 bytes, so a valid manifest found under another
  // key is rejected.
  if (key.size() < kDigest || as_chars(value.subspan(44, kDigest)) != key.substr(key.size() - kDigest))
    return fail(damaged("manifest of another index"));
  // Widened to 64 bits so the size product below cannot wrap.
  const uint64_t segments = get_u32(p + 36), runs = get_u32(p + 40);
  if (body != kFixed + (segments + runs) * (kDigest + 4)) return fail(damaged("manifest size"));
  const uint8_t* at = p + kFixed;
  for (uint64_t i = 0; i < segments + runs; ++i, at += kDigest + 4) {
    Manifest::Part part{std::string(reinterpret_cast<const char*>(at), kDigest),
                        get_u32(at + kDigest)};
    (i < segments ? m.segments : m.origin).push_back(std::move(part));
  }
  return m;
}

// Bytes 8 to 11 of the embedding id, read big-endian, end a run when below 2^20, i.e. when their
// top 12 bits are zero. The cut depends only on the entry itself, so an edit to the list moves
// only nearby run ends, and draft_origin can reuse the other runs' records.
bool is_origin_run_end(const NodeEmbeddingKey& entry) {
  const auto& b = entry.embedding.bytes;
  const uint32_t mid = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  return mid < (uint32_t(1) << 20);
}

}  // namespace vesk
