// Tombstone: the record that a node was deleted. Tombstones live inside a View (one per
// node), not as blocks of their own, but each still carries "_kind" "tombstone" and is
// checked like a top-level object. Unknown keys are kept in `extra`.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"

namespace vesk {

struct Tombstone {
  StableId node_id;
  std::string reason;
  uint64_t tombstoned_at = 0;  // microseconds since the Unix epoch
  Value::Map extra;

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// Writes the tombstone map to `w`; errors (see encode_node) are recorded on `w`.
void encode_tombstone(CborWriter& w, const Tombstone& t);

// Reads one tombstone map. Requires "_kind", "node_id", "reason", "tombstoned_at";
// "_kind" must be "tombstone" and "node_id" 16 bytes. `depth` counts the arrays and
// maps around the tombstone's own map.
[[nodiscard]] Result<Tombstone> decode_tombstone(CborReader& r, int depth);

}  // namespace vesk
