// The readers of a persisted dense index's records (segment, origin run, manifest): any
// input gives a record or a derived-record error, and an accepted record is written back
// byte for byte by its encoder (a segment whose row checksum matches: the reader leaves
// that sum to the scan).
//
// Input: one byte choosing the record kind, two bytes (little-endian) of the size the
// caller expects (a segment's dimension, up to 63, or an origin run's entries), two
// more of a segment's rows, then the record's value. Manifests are read under one fixed
// key (manifest_key below), the one the seeds were written for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "retrieve/vector_records.h"

using namespace vesk;

namespace {

const std::string& manifest_key() {
  static const std::string key =
      manifest_record_key(Cid::of_block(as_bytes("fuzz")), std::nullopt, "m", kSegmentBits);
  return key;
}

void refused(const Error& e) {
  FUZZ_CHECK(e.text().starts_with("store: io: derived record: "),
             "not a record error: " + e.text());
}

void segment(ByteView value, uint32_t dim, size_t rows) {
  const auto versions = segment_node_cids(value, dim, rows);  // the header-only reader
  FUZZ_CHECK(versions.empty() || versions.size() == rows * kNodeCidBytes);
  auto view = read_segment_record(value, dim, rows, true);
  if (!view) return refused(view.error());
  FUZZ_CHECK(view->ids.size() == rows * 16);
  FUZZ_CHECK(view->node_cids.empty() || view->node_cids.size() == rows * kNodeCidBytes);
  RowSegment seg;
  seg.rows = rows;
  const size_t floats = dim == 0 ? 0 : seg.block_count() * size_t(dim) * kRowBlock;
  seg.blocks.resize(floats);
  if (floats > 0)  // as bytes: the value need not be aligned for floats
    std::memcpy(seg.blocks.data(), reinterpret_cast<const uint8_t*>(view->blocks),
                floats * sizeof(float));
  seg.node_cids.assign(as_chars(view->node_cids));
  std::vector<StableId> ids(rows);
  if (rows > 0) std::memcpy(ids.data(), view->ids.data(), view->ids.size());
  if (record_sum(ByteView(reinterpret_cast<const uint8_t*>(seg.blocks.data()),
                          floats * sizeof(float))) != view->blocks_sum)
    return;
  FUZZ_CHECK(encode_segment_record(seg, ids, dim) == as_chars(value), "segment not written back");
}

void origin(ByteView value, size_t count) {
  std::vector<NodeEmbeddingKey> entries;
  auto read = read_origin_record(value, count, entries);
  if (!read) return refused(read.error());
  FUZZ_CHECK(entries.size() == count);
  FUZZ_CHECK(encode_origin_record(entries) == as_chars(value), "origin run not written back");
}

void manifest(ByteView value) {
  auto m = read_manifest(value, manifest_key());
  if (!m) return refused(m.error());
  FUZZ_CHECK(encode_manifest(*m, manifest_key()) == as_chars(value), "manifest not written back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t expect = uint32_t(data[1]) | uint32_t(data[2]) << 8;
  const size_t rows = size_t(data[3]) | size_t(data[4]) << 8;
  ByteView value(data + 5, size - 5);
  switch (data[0] % 3) {
    case 0: segment(value, expect % 64, rows); break;
    case 1: origin(value, expect); break;
    default: manifest(value); break;
  }
  return 0;
}
