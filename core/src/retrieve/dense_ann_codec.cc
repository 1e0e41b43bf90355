/*
 * Encodes and decodes the state record of a stored approximate index, and builds the store keys
 * for it and for its graph record. The encoder writes, in one fixed order, little-endian integers,
 * length-prefixed texts and raw id and digest bytes, then appends a BLAKE3 digest of everything
 * before it. The decoder checks the magic and that digest first. It then reads the same fields in
 * the same order through a bounds-checked Reader and rejects counts, ids or slots that break the
 * record's rules.
 */
#include "retrieve/dense_ann_codec.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vesk {
namespace {

constexpr std::string_view kMagic = "vesk-dense-ann-1";
// Bytes of one encoded row: the 16-byte id, the u32 slot and the u64 print.
constexpr size_t kRowBytes = 16 + 4 + 8;

Error damaged(const char* what) { return Error::decode(std::string("dense ann: ") + what); }

// The key is the prefix followed by the 32 raw bytes of the model's BLAKE3 digest, so it is binary
// and has the same length for a model name of any length.
std::string key_with(std::string_view prefix, std::string_view model) {
  const Digest32 d = blake3_256(as_bytes(model));
  std::string key(prefix);
  key.append(reinterpret_cast<const char*>(d.data()), d.size());
  return key;
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out.append(s);
}

// Reads the fields in order; every read checks the bytes left.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  size_t left() const { return b_.size() - at_; }
  std::optional<ByteView> take(size_t n) {
    if (n > left()) return std::nullopt;
    ByteView out = b_.subspan(at_, n);
    at_ += n;
    return out;
  }
  // Little-endian: byte i lands at bits 8*i, so the bytes 01 02 00 00 read at width 4 give 0x0201
  // = 513.
  std::optional<uint64_t> uint(size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t((*bytes)[i]) << (8 * i);
    return v;
  }
  // Length-prefixed: a u32 byte count, then that many bytes; a count past the end yields nothing.
  std::optional<ByteView> text() {
    auto n = uint(4);
    if (!n) return std::nullopt;
    return take(size_t(*n));
  }

 private:
  ByteView b_;
  size_t at_ = 0;
};

// Any failure, whether a short read or bytes that do not parse as a Cid, becomes nullopt, so
// callers test once.
std::optional<Cid> cid_from(std::optional<ByteView> bytes) {
  if (!bytes) return std::nullopt;
  auto cid = Cid::from_binary(*bytes);
  if (!cid) return std::nullopt;
  return *cid;
}

}  // namespace

std::string dense_ann_state_key(std::string_view model) { return key_with("vann1", model); }
std::string dense_ann_graph_key(std::string_view model) { return key_with("vang1", model); }
bool is_dense_ann_key(std::string_view key) {
  return key.starts_with("vann1") || key.starts_with("vang1");
}

Bytes encode_dense_ann_state(const DenseAnnState& s) {
  std::string out(kMagic);
  put_u32(out, s.dim);
  put_text(out, s.key.nodes.to_binary());
  // One flag byte tells the decoder whether the embeddings root follows.
  out.push_back(s.key.embeddings ? 1 : 0);
  if (s.key.embeddings) put_text(out, s.key.embeddings->to_binary());
  put_text(out, s.key.model);
  put_u64(out, s.rows.size());
  out.reserve(out.size() + s.rows.size() * kRowBytes + s.free_slots.size() * 4 + 96);
  for (const DenseAnnRow& r : s.rows) {
    out.append(reinterpret_cast<const char*>(r.id.bytes.data()), r.id.bytes.size());
    put_u32(out, r.slot);
    put_u64(out, r.print);
  }
  put_u64(out, s.free_slots.size());
  for (uint32_t slot : s.free_slots) put_u32(out, slot);
  out.append(reinterpret_cast<const char*>(s.graph_digest.data()), s.graph_digest.size());
  // The digest covers the magic and every field, including the graph digest; the decoder
  // recomputes it over the same span.
  const Digest32 digest = blake3_256(as_bytes(out));
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return Bytes(std::move(out));
}

Result<DenseAnnState> decode_dense_ann_state(ByteView bytes) {
  // A record shorter than the magic plus the trailing digest cannot be checked, so it is refused
  // before either memcmp reads past the end.
  if (bytes.size() < kMagic.size() + 32 ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail(damaged("not a stored approximate index state"));
  }
  const ByteView body = bytes.first(bytes.size() - 32);
  const Digest32 digest = blake3_256(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), 32) != 0)
    return fail(damaged("digest mismatch"));
  Reader in(body.subspan(kMagic.size()));
  DenseAnnState s;
  auto dim = in.uint(4);
  if (!dim || *dim == 0) return fail(damaged("bad dimension"));
  s.dim = uint32_t(*dim);
  auto nodes = cid_from(in.text());
  if (!nodes) return fail(damaged("bad node-map root"));
  s.key.nodes = *nodes;
  auto has_embeddings = in.uint(1);
  if (!has_embeddings || *has_embeddings > 1) return fail(damaged("bad sidecar flag"));
  if (*has_embeddings == 1) {
    auto embeddings = cid_from(in.text());
    if (!embeddings) return fail(damaged("bad sidecar root"));
    s.key.embeddings = *embeddings;
  }
  auto model = in.text();
  if (!model) return fail(damaged("truncated model"));
  s.key.model = std::string(as_chars(*model));
  auto rows = in.uint(8);
  // The count is compared by division so that a huge count cannot overflow count * kRowBytes; with
  // 100 bytes left, at most 3 rows of 28 bytes pass.
  if (!rows || *rows > in.left() / kRowBytes) return fail(damaged("row count beyond the record"));
  s.rows.resize(size_t(*rows));
  for (DenseAnnRow& r : s.rows) {
    // These takes and reads cannot fail, because the check above proved that every row fits in the
    // bytes left.
    std::memcpy(r.id.bytes.data(), in.take(16)->data(), 16);
    r.slot = uint32_t(*in.uint(4));
    r.print = *in.uint(8);
  }
  // Strict order also rules out duplicate ids.
  for (size_t i = 1; i < s.rows.size(); ++i)
    if (!(s.rows[i - 1].id < s.rows[i].id)) return fail(damaged("row ids not ascending"));
  auto free = in.uint(8);
  if (!free || *free > in.left() / 4) return fail(damaged("free slot count beyond the record"));
  s.free_slots.resize(size_t(*free));
  for (uint32_t& slot : s.free_slots) slot = uint32_t(*in.uint(4));
  auto graph = in.take(32);
  // Exactly the 32-byte graph digest must remain; extra bytes are rejected too.
  if (!graph || in.left() != 0) return fail(damaged("bad record length"));
  std::memcpy(s.graph_digest.data(), graph->data(), 32);
  // Row slots and free slots together must be distinct: rows on slots 0 and 2 with free slot 2
  // sort to 0, 2, 2 and fail.
  std::vector<uint32_t> slots;
  slots.reserve(s.rows.size() + s.free_slots.size());
  for (const DenseAnnRow& r : s.rows) slots.push_back(r.slot);
  slots.insert(slots.end(), s.free_slots.begin(), s.free_slots.end());
  std::sort(slots.begin(), slots.end());
  if (std::adjacent_find(slots.begin(), slots.end()) != slots.end())
    return fail(damaged("a slot is used twice"));
  return s;
}

}  // namespace vesk
