// The bucket objects the indexes point at. An outgoing adjacency bucket lists every edge
// leaving one node, an incoming one every edge entering it (a self-loop is in both); an
// embedding bucket holds the embeddings of one node version, one entry per model.
// Encoders sort the entries into their stored order whatever order they are given in:
// outgoing by (label, edge Cid), incoming by (label, src, edge Cid), embeddings stably
// by model. Decoders are strict, keep unknown bucket keys in `extra` and skip unknown
// keys inside entries.
#pragma once

#include <string>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/objects/embedding.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct AdjacencyEntry {
  std::string label;  // the edge's etype
  Cid edge;
  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

struct IncomingAdjacencyEntry {
  std::string label;
  prolly::ProllyKey src;  // node key of the edge's source
  Cid edge;
  friend bool operator==(const IncomingAdjacencyEntry&, const IncomingAdjacencyEntry&) = default;
};

struct EmbeddingEntry {
  std::string model;
  Embedding embedding;
  friend bool operator==(const EmbeddingEntry&, const EmbeddingEntry&) = default;
};

struct AdjacencyBucket {
  std::vector<AdjacencyEntry> edges;
  Value::Map extra;
};

struct IncomingAdjacencyBucket {
  std::vector<IncomingAdjacencyEntry> edges;
  Value::Map extra;
};

struct EmbeddingBucket {
  std::vector<EmbeddingEntry> entries;
  Value::Map extra;
};

[[nodiscard]] Result<Encoded> encode_adjacency_bucket(AdjacencyBucket bucket);
[[nodiscard]] Result<Encoded> encode_incoming_adjacency_bucket(IncomingAdjacencyBucket bucket);
[[nodiscard]] Result<Encoded> encode_embedding_bucket(EmbeddingBucket bucket);

[[nodiscard]] Result<AdjacencyBucket> decode_adjacency_bucket(ByteView bytes);
[[nodiscard]] Result<IncomingAdjacencyBucket> decode_incoming_adjacency_bucket(ByteView bytes);
[[nodiscard]] Result<EmbeddingBucket> decode_embedding_bucket(ByteView bytes);

// `get` + decode; a missing block is the not-found error naming `cid`.
[[nodiscard]] Result<AdjacencyBucket> load_adjacency_bucket(const Blockstore& s, const Cid& cid);
[[nodiscard]] Result<IncomingAdjacencyBucket> load_incoming_adjacency_bucket(const Blockstore& s,
                                                                             const Cid& cid);
[[nodiscard]] Result<EmbeddingBucket> load_embedding_bucket(const Blockstore& s, const Cid& cid);

}  // namespace vesk
