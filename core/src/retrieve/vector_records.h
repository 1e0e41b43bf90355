// The records a dense index is persisted as in a store's derived data
// (store/derived_store.h), and their strict readers. Three kinds, each keyed by its
// content, all integers little-endian:
//
// segment  key "vseg1" + BLAKE3-256(value); one row segment as laid out in memory:
//          "VSEG" | version u32 (2) | dim u32 | rows u32 | ids_sum u64 | blocks_sum u64 |
//          node_cids_sum u64 | flags u32 (1: node versions present) | 0 u32 |
//          rows x 16-byte ids | ceil(rows / 16) x dim x 16 f32 (the blocked layout) |
//          with flag 1, rows x 36-byte node versions (Cids in binary form).
//          The row blocks start 16-byte aligned within the value.
// origin   key "vorg1" + BLAKE3-256(value); a run of the (embedding key, node key) list
//          a derivation needs: "VORG" | version u32 (2) | count u32 | 0 u32 | sum u64 |
//          count x 32 bytes.
// manifest key "vman1" + BLAKE3-256 of what the index was derived from (the node-map
//          root, the embedding-sidecar root, the model, the layout and the version); the
//          value lists the index's segments and origin runs: "VMAN" | version u32 (2) | dim u32 |
//          segment_bits u32 | flags u32 (1: dim source present, 2: origin present) |
//          dim source 16 bytes | segments u32 | origin runs u32 | the key's digest 32
//          bytes (a manifest stored under another key is refused) | per segment: digest
//          32 bytes, rows u32 | per origin run: digest 32 bytes, count u32 | sum u64 of
//          everything before it.
//
// The sums are record_sum (below) over the bytes they cover. A reader checks every size
// and sum it relies on; the row blocks' sum is left to the first scan (vector_index.h)
// so that a cold scan reads the rows once; the node versions' sum is checked when asked
// (a copy's load). All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/stable_id.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/codec/error.h"

namespace vesk {

inline constexpr uint32_t kVectorRecordVersion = 2;

// A fast checksum of `bytes` (a position-dependent sum in 16 lanes of 32-bit words),
// meant to catch damage, not forgery. Incremental: feeding the bytes in pieces whose
// sizes are multiples of 64 gives the sum of the whole. REQUIRES for `add`: the size is
// a multiple of 4.
class RecordSum {
 public:
  void add(const uint8_t* bytes, size_t size);
  uint64_t value() const;

 private:
  uint32_t a_[16] = {};
  uint32_t b_[16] = {};
  size_t words_ = 0;
};
uint64_t record_sum(ByteView bytes);

// Record keys.
std::string segment_record_key(ByteView value);
std::string origin_record_key(ByteView value);
std::string manifest_record_key(const Cid& nodes, const std::optional<Cid>& embeddings,
                                std::string_view model, unsigned segment_bits);
// Whether the value of a segment or origin record hashes to the digest its key ends
// with (a valid record of other content stored under the key does not). Hashes all of
// `value`.
bool record_matches_key(std::string_view key, ByteView value);
// The full key of a segment or origin record from the digest a manifest lists.
std::string segment_key_of(ByteView digest);
std::string origin_key_of(ByteView digest);

// The value of a segment record (with the segment's node versions when it has them for
// every row). REQUIRES: `segment` in memory, laid out for `dim`.
std::string encode_segment_record(const RowSegment& segment, std::span<const StableId> ids,
                                  uint32_t dim);
// A segment record checked against what the manifest says (dim, rows), its ids' sum
// verified, and its node versions' sum when `check_node_cids`; the row blocks are a view
// into `value` (unchecked sum: `blocks_sum`).
struct SegmentRecordView {
  std::span<const uint8_t> ids;  // rows x 16 bytes
  const float* blocks = nullptr;
  uint64_t blocks_sum = 0;
  std::span<const uint8_t> node_cids;  // rows x kNodeCidBytes, or empty
};
[[nodiscard]] Result<SegmentRecordView> read_segment_record(ByteView value, uint32_t dim,
                                                            size_t rows,
                                                            bool check_node_cids = false);
// The node versions of a segment record whose sums were checked before (its copy's load,
// or its writing): only the header and size are checked here; empty when they do not
// match or the record has none.
std::span<const uint8_t> segment_node_cids(ByteView value, uint32_t dim, size_t rows);

// The value of an origin record for `entries`, and its reader (entries appended to
// `out` after its sum and size are checked).
std::string encode_origin_record(std::span<const NodeEmbeddingKey> entries);
[[nodiscard]] Status read_origin_record(ByteView value, size_t count,
                                        std::vector<NodeEmbeddingKey>& out);

// What a manifest holds.
struct Manifest {
  uint32_t dim = 0;
  uint32_t segment_bits = 0;
  std::optional<StableId> dim_source;  // as a node key's bytes
  bool has_origin = false;
  struct Part {
    std::string digest;  // 32 bytes
    uint32_t count = 0;  // rows or entries
  };
  std::vector<Part> segments;
  std::vector<Part> origin;
};
// The manifest stored under `key` (a manifest_record_key); reading refuses a manifest
// written for another key.
std::string encode_manifest(const Manifest& m, std::string_view key);
[[nodiscard]] Result<Manifest> read_manifest(ByteView value, std::string_view key);
// Whether `value` is a manifest of another record version: a copy an earlier or later
// release wrote, which this one neither finds (the version is part of the key) nor reads.
bool manifest_of_another_version(ByteView value);

// Where the origin list is cut into records: after an entry whose embedding key's bits
// 64 to 95 (bytes 8 to 11, big-endian) are below 2^20 (runs of about 4096 entries, by
// content). Not the key's first bits: the list is sorted by the key, so every cut would
// fall at its start and the rest of the list be one record, written again whole for any
// change.
bool is_origin_run_end(const NodeEmbeddingKey& entry);

}  // namespace vesk
