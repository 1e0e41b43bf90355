/*
 * Writes and checks the byte form of the approximate index. AnnWriter appends the header, the
 * element records and the level lists in the order its caller drives, then seals them with a
 * BLAKE3 digest. check_ann_bytes verifies the digest, the header bounds and every record in two
 * passes, and records each element's offset and level in an AnnLayout, whose element views read
 * the checked bytes in place. ann_graph_bytes estimates the graph memory of a shape; it serves the
 * accounting and lets a decode refuse encodings that would allocate far more than their size.
 */
#include "retrieve/ann_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string_view>

#include "vesk/codec/hash.h"

namespace vesk {
namespace {

constexpr std::string_view kMagic = "vesk-ann-1";
// Magic, four u32 parameters, the u64 seed and four u32 counts; changing the header fails to
// compile until this sum and kAnnHeaderBytes agree again.
static_assert(kMagic.size() + 4 * 4 + 8 + 4 * 4 == kAnnHeaderBytes);

// Bytes of an element record before its level lists.
constexpr size_t kElementFixed = 4 + 1 + 1;
// What a decode may allocate: this many bytes per input byte, plus the allowance.
constexpr size_t kBytesPerInputByte = 64;
// Together these bound a decode's planned graph at 64 bytes per input byte plus 64 MiB; see the
// last check of check_ann_bytes.
constexpr size_t kAllocationAllowance = size_t(64) << 20;

Error damaged(const char* what) { return Error::decode(std::string("ann index: ") + what); }

uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The u64 is stored as two little-endian u32 halves, low half first.
uint64_t get_u64(const uint8_t* p) { return uint64_t(ann_u32(p)) | uint64_t(ann_u32(p + 4)) << 32; }

void put_u16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, uint32_t(v));
  put_u32(out, uint32_t(v >> 32));
}

// Both bounds are inclusive.
bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

}  // namespace

uint32_t ann_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float ann_f32(const uint8_t* p) { return std::bit_cast<float>(ann_u32(p)); }

// Only the count is read, never the ids. The next list begins 2 + 4 × count bytes on, so a count
// of 3 gives list + 14.
const uint8_t* ann_list(const uint8_t* list, uint32_t& count) {
  count = get_u16(list);
  return list + 2 + size_t(count) * 4;
}

size_t ann_graph_bytes(uint32_t dim, uint32_t m, size_t capacity, size_t elements,
                       size_t upper_levels) {
  // hnswlib's slot: level-0 list (count word, 2m links), vector, row; beside it a level,
  // a pointer to the upper lists, a lock and a visit mark per slot.
  size_t slot = 4 + size_t(m) * 2 * 4 + size_t(dim) * 4 + 8 + sizeof(int) + sizeof(char*) +
                sizeof(std::mutex) + sizeof(uint16_t);
  // A hash map entry per element (node, bucket, allocator overhead), roughly.
  constexpr size_t kLookupEntry = 48;
  // Every slot of capacity is charged in full even when unused, and each upper level adds one list
  // of m links plus its count word.
  return capacity * slot + elements * kLookupEntry + upper_levels * (size_t(m) * 4 + 4);
}

AnnWriter::AnnWriter(const AnnHeader& h) {
  out_.append(kMagic);
  put_u32(out_, h.dim);
  put_u32(out_, h.params.m);
  put_u32(out_, h.params.ef_construction);
  put_u32(out_, h.params.ef_search);
  put_u64(out_, h.params.seed);
  put_u32(out_, h.elements);
  put_u32(out_, h.deleted);
  put_u32(out_, h.max_level);
  put_u32(out_, h.entry);
}

void AnnWriter::element(uint32_t row, uint32_t level, bool deleted,
                        std::span<const float> vector) {
  put_u32(out_, row);
  // Only the low 8 bits of the level are stored.
  out_.push_back(char(uint8_t(level)));
  out_.push_back(char(deleted ? 1 : 0));
  for (float f : vector) put_u32(out_, std::bit_cast<uint32_t>(f));
}

void AnnWriter::links(std::span<const uint32_t> ids) {
  // The count is cut to 16 bits; check_ann_bytes refuses counts above 2m on level 0 and above m on
  // higher levels.
  put_u16(out_, uint16_t(ids.size()));
  for (uint32_t id : ids) put_u32(out_, id);
}

Bytes AnnWriter::finish() {
  // The digest covers the header and every record, everything before itself.
  Digest32 digest = blake3_256(as_bytes(out_));
  out_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return Bytes(std::move(out_));
}

AnnElementView AnnLayout::element(uint32_t i) const {
  const uint8_t* p = bytes.data() + offsets[i];
  return {ann_u32(p), p[4], (p[5] & 1) != 0, p + kElementFixed,
          p + kElementFixed + size_t(header.dim) * 4};
}

Result<AnnLayout> check_ann_bytes(ByteView bytes) {
  // The length is checked before the magic and the digest are read, so neither read can leave the
  // input.
  if (bytes.size() < kAnnHeaderBytes + kAnnDigestBytes) return fail(damaged("truncated"));
  if (as_chars(bytes.first(kMagic.size())) != kMagic) return fail(damaged("not an ann index"));
  ByteView signed_part = bytes.first(bytes.size() - kAnnDigestBytes);
  Digest32 digest = blake3_256(signed_part);
  // The digest is compared before any field is parsed, so a corrupted body is refused here.
  if (std::memcmp(digest.data(), bytes.data() + signed_part.size(), kAnnDigestBytes) != 0) {
    return fail(damaged("digest mismatch"));
  }

  AnnLayout layout;
  layout.bytes = bytes;
  AnnHeader& h = layout.header;
  const uint8_t* p = bytes.data() + kMagic.size();
  h.dim = ann_u32(p);
  h.params.m = ann_u32(p + 4);
  h.params.ef_construction = ann_u32(p + 8);
  h.params.ef_search = ann_u32(p + 12);
  h.params.seed = get_u64(p + 16);
  h.elements = ann_u32(p + 24);
  h.deleted = ann_u32(p + 28);
  h.max_level = ann_u32(p + 32);
  h.entry = ann_u32(p + 36);
  if (!in_range(h.dim, 1, kAnnMaxDim)) return fail(damaged("dimension out of range"));
  if (!in_range(h.params.m, kAnnMinM, kAnnMaxM) ||
      !in_range(h.params.ef_construction, 1, kAnnMaxEf) ||
      !in_range(h.params.ef_search, 1, kAnnMaxEf)) {
    return fail(damaged("parameters out of range"));
  }

  // Every element takes at least its fixed part, its vector and one list count.
  const size_t body = signed_part.size() - kAnnHeaderBytes;
  const size_t vector_bytes = size_t(h.dim) * 4;
  const size_t min_record = kElementFixed + vector_bytes + 2;
  // Each element needs at least min_record bytes. With dim 2 and a body of 100 bytes, min_record =
  // 6 + 8 + 2 = 16, so at most 6 elements can fit. Bounding the count here keeps the resizes below
  // proportional to the input.
  if (h.elements > body / min_record || h.elements > uint32_t(INT32_MAX)) {
    return fail(damaged("element count exceeds the input"));
  }
  if (h.deleted > h.elements) return fail(damaged("deleted count exceeds the elements"));
  if (h.elements == 0) {
    // An empty index must use kAnnNone for both fields; otherwise the entry must name an element,
    // and the max level must stay within kAnnMaxLevel.
    if (h.max_level != kAnnNone || h.entry != kAnnNone) return fail(damaged("entry point"));
  } else if (h.max_level > kAnnMaxLevel || h.entry >= h.elements) {
    return fail(damaged("entry point"));
  }

  // First pass: records within the input, counts within their bounds, ids in range.
  layout.offsets.resize(h.elements);
  layout.levels.resize(h.elements);
  std::vector<uint32_t> rows(h.elements);
  size_t at = kAnnHeaderBytes;
  const size_t end = signed_part.size();
  uint32_t deleted = 0;
  uint32_t top = 0;
  for (uint32_t i = 0; i < h.elements; ++i) {
    // at never passes end because every advance is checked first, so end - at cannot wrap.
    if (end - at < kElementFixed + vector_bytes) return fail(damaged("truncated element"));
    const uint8_t* e = bytes.data() + at;
    layout.offsets[i] = at;
    rows[i] = ann_u32(e);
    uint32_t level = e[4];
    if (level > h.max_level) return fail(damaged("level above the maximum"));
    if ((e[5] & ~1u) != 0) return fail(damaged("unknown flags"));
    // Only bit 0 can be set here, so this adds 0 or 1.
    deleted += e[5] & 1u;
    layout.levels[i] = uint8_t(level);
    layout.upper_levels += level;
    top = std::max(top, level);
    at += kElementFixed + vector_bytes;
    for (uint32_t l = 0; l <= level; ++l) {
      if (end - at < 2) return fail(damaged("truncated link list"));
      uint32_t count = get_u16(bytes.data() + at);
      // Level 0 allows 2m links and each higher level allows m.
      if (count > (l == 0 ? 2 * h.params.m : h.params.m)) {
        return fail(damaged("link count above the level's maximum"));
      }
      at += 2;
      // Dividing the remaining bytes, rather than multiplying count by 4, keeps the comparison
      // free of overflow.
      if ((end - at) / 4 < count) return fail(damaged("truncated link list"));
      for (uint32_t j = 0; j < count; ++j, at += 4) {
        if (ann_u32(bytes.data() + at) >= h.elements) return fail(damaged("link out of range"));
      }
    }
  }
  // Every byte before the digest must belong to some record.
  if (at != end) return fail(damaged("trailing bytes"));
  if (deleted != h.deleted) return fail(damaged("deleted count"));
  // The highest element level must equal max_level, and the entry must sit on that level.
  if (h.elements > 0 && (top != h.max_level || layout.levels[h.entry] != h.max_level)) {
    return fail(damaged("entry point"));
  }
  // Sorting a copy of the rows puts equal rows side by side, so one adjacent scan finds any
  // duplicate.
  std::sort(rows.begin(), rows.end());
  if (std::adjacent_find(rows.begin(), rows.end()) != rows.end()) {
    return fail(damaged("duplicate row"));
  }

  // Second pass: a link on level l leads to an element that has level l.
  for (uint32_t i = 0; i < h.elements; ++i) {
    // This pass runs only after the first has bounded every list and recorded every level, so
    // ann_list stays inside the input and each link target's level is known.
    const uint8_t* list = layout.element(i).lists;
    for (uint32_t l = 0; l <= layout.levels[i]; ++l) {
      uint32_t count = 0;
      const uint8_t* next = ann_list(list, count);
      for (uint32_t j = 0; j < count; ++j) {
        if (layout.levels[ann_u32(list + 2 + 4 * size_t(j))] < l) {
          return fail(damaged("link to an element without the level"));
        }
      }
      list = next;
    }
  }

  // At least one slot is counted even with no elements.
  size_t capacity = std::max<size_t>(h.elements, 1);
  size_t plan = ann_graph_bytes(h.dim, h.params.m, capacity, h.elements, layout.upper_levels);
  // Dividing both sides by 64 avoids an overflowing product; the plan may be at most 64 × the
  // input size plus the allowance.
  if (plan / kBytesPerInputByte > bytes.size() + kAllocationAllowance / kBytesPerInputByte) {
    return fail(damaged("graph too large for its encoding"));
  }
  return layout;
}

}  // namespace vesk
