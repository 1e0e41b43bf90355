// Edge: a directed, typed relation between two nodes, a top-level object ("_kind"
// "edge"). The system reads edges (adjacency indexes, graph expansion) but has no
// operation that creates them; `encode_edge` serves tests and future writers, by the
// same rules as nodes. Unknown keys are kept in `extra`.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"

namespace vesk {

struct Edge {
  StableId id;
  std::string etype;  // relation label
  StableId src;
  StableId dst;
  Value::Map props;
  Value::Map extra;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// Which of a node's edges a graph read or a graph expansion follows: those leaving it
// (the node is `src`), those arriving at it (the node is `dst`), or both. Python spells
// them "out", "in" and "both".
enum class EdgeDirection : uint8_t { kOut = 0, kIn = 1, kBoth = 2 };

// Canonical bytes and Cid; fails only with an encode error (see encode_node).
[[nodiscard]] Result<Encoded> encode_edge(const Edge& edge);

// Strict decoding of one edge map; all six named keys are required ("_kind", "id",
// "etype", "src", "dst", "props"), "_kind" must be "edge", and the three ids must be 16
// bytes each. Errors are codec decode errors.
[[nodiscard]] Result<Edge> decode_edge(ByteView bytes);

}  // namespace vesk
