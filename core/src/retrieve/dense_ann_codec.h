// The stored form of an approximate index that follows a dense index (dense_ann.h), so a
// process that opens a repository file starts from it instead of building the graph
// again: two records of the store's derived data per model, written together:
//   graph  "vang1" + BLAKE3(model): the graph's own byte form (ann_index.h "vesk-ann-1",
//          with its digest);
//   state  "vann1" + BLAKE3(model): which dense index the graph was brought to (its
//          cache key), each row's id, slot and print, the free slots, and the graph
//          record's digest, under a BLAKE3 digest of its own.
// One pair per model: a new pair replaces the old one. Derived data: a missing, damaged
// or mismatched pair is ignored (the graph is built again).
//
// The state's decoder is strict and total: any byte string gives a state or a codec
// decode error ("dense ann: ..."); counts are checked against the bytes left, ids must
// ascend, slots must be distinct. Whether the slots are the graph's live rows is checked
// against the decoded graph by the caller (DenseAnn::restore).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"
#include "vesk/codec/hash.h"
#include "vesk/codec/stable_id.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {

// One row of the dense index the graph follows: its id, the graph slot holding its
// vector, and a print of the vector's values (to tell a changed row).
struct DenseAnnRow {
  StableId id;
  uint32_t slot = 0;
  uint64_t print = 0;
  friend bool operator==(const DenseAnnRow&, const DenseAnnRow&) = default;
};

struct DenseAnnState {
  VectorCacheKey key;
  uint32_t dim = 0;
  std::vector<DenseAnnRow> rows;  // ascending by id
  std::vector<uint32_t> free_slots;  // slots of removed rows, for reuse
  Digest32 graph_digest{};  // the last 32 bytes of the graph record
  friend bool operator==(const DenseAnnState&, const DenseAnnState&) = default;
};

std::string dense_ann_state_key(std::string_view model);
std::string dense_ann_graph_key(std::string_view model);
// Whether `key` is a record of a stored approximate index (either kind).
bool is_dense_ann_key(std::string_view key);

Bytes encode_dense_ann_state(const DenseAnnState& state);
[[nodiscard]] Result<DenseAnnState> decode_dense_ann_state(ByteView bytes);

}  // namespace vesk
