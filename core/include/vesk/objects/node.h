// Node: one memory of the graph, a top-level object ("_kind" "node"). A node keeps its
// `id` across versions; its Cid (the `NodeCid`) changes with every edit. Keys this
// layout does not know are kept in `extra` and written back unchanged, so a node written
// by a newer layout survives a read-modify-write.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/objects/embedding.h"

namespace vesk {

struct Node {
  StableId id;
  std::string ntype;                      // type label: "Memory", "Person", ...
  std::optional<std::string> summary;
  Value::Map props;                       // ordered by key
  std::optional<std::string> content;     // raw payload bytes
  std::optional<SparseEmbedding> sparse_embed;
  std::optional<std::string> context_sentence;
  Value::Map extra;                       // unknown keys, kept verbatim

  friend bool operator==(const Node&, const Node&) = default;
};

// The canonical bytes and the NodeCid. Fails with an encode error for a non-finite
// float or an out-of-range integer in `props` / `extra`, or an `extra` key that repeats
// one of the node's own keys.
[[nodiscard]] Result<Encoded> encode_node(const Node& node);

// Strict decoding of exactly one node map. Requires "_kind", "id", "ntype", "props";
// optional fields read as absent when missing or null; other keys go to `extra`.
// Fails with a codec decode error: missing / duplicate field, "_kind" other than "node",
// an id that is not 16 bytes, malformed CBOR or trailing bytes.
[[nodiscard]] Result<Node> decode_node(ByteView bytes);

}  // namespace vesk
