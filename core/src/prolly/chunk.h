// ProllyChunk: one node of a prolly tree, stored as one block. A leaf chunk holds
// (key, Cid) entries in strictly ascending key order; an internal chunk holds the Cids
// of the chunks one level down (`children`) and, between them, `boundaries`:
// boundaries[i] is the smallest key stored anywhere under children[i + 1]. The smallest
// key under children[0] is not stored here (it is this chunk's boundary in its parent).
//
// Stored form: a canonical DAG-CBOR map with "_kind" = "tree", "leaf" (bool), and
// "entries" (leaf) or "children" + "boundaries" (internal). Any other key is kept in
// `extra` on decode and written back on encode, so unknown fields survive a round trip.
#pragma once

#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/prolly/key.h"

namespace vesk::prolly {

inline constexpr const char* kTreeKind = "tree";

// One (key, Cid) pair. In a leaf it is a map entry; one level up it describes a chunk:
// the smallest key stored under it and the chunk's Cid.
struct ProllyEntry {
  ProllyKey key;
  Cid value;

  friend bool operator==(const ProllyEntry&, const ProllyEntry&) = default;
};

struct ProllyChunk {
  bool leaf = true;
  std::vector<ProllyEntry> entries;   // leaf chunks only
  std::vector<ProllyKey> boundaries;  // internal chunks only; children.size() - 1 of them
  std::vector<Cid> children;          // internal chunks only; at least one
  Value::Map extra;                   // stored keys other than the five known ones

  static ProllyChunk make_leaf(std::vector<ProllyEntry> entries) {
    ProllyChunk c;
    c.entries = std::move(entries);
    return c;
  }
  static ProllyChunk make_internal(std::vector<ProllyKey> boundaries, std::vector<Cid> children) {
    ProllyChunk c;
    c.leaf = false;
    c.boundaries = std::move(boundaries);
    c.children = std::move(children);
    return c;
  }

  friend bool operator==(const ProllyChunk&, const ProllyChunk&) = default;
};

// The canonical bytes of `chunk` and their Cid. Fails with an encode error for a chunk
// its decoder would refuse (a leaf carrying boundaries or children, an internal chunk
// carrying entries or with boundaries.size() != children.size() - 1), for an `extra`
// key that repeats a known key, and for an `extra` value that cannot be encoded.
[[nodiscard]] Result<Encoded> encode_chunk(const ProllyChunk& chunk);

// Strict decoding of one chunk; `bytes` must hold exactly one canonical map. Any byte
// string gives a chunk or a decode error; nothing in the result refers to `bytes`.
// Entry order is not re-checked.
[[nodiscard]] Result<ProllyChunk> decode_chunk(ByteView bytes);

}  // namespace vesk::prolly
