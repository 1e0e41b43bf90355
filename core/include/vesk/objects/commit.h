// Commit: one version of the graph, a top-level object ("_kind" "commit"): links to the
// roots of its node map, edge map, schema tree, index set and embedding tree, its parent
// commits and its authorship. Keys this layout does not know are kept in `extra`.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/objects/change_id.h"
#include "vesk/objects/signature.h"

namespace vesk {

struct Commit {
  ChangeId change_id;
  std::vector<Cid> parents;  // in order; empty for the first commit
  Cid nodes;                 // root chunk of the node map
  Cid edges;                 // root chunk of the edge map
  Cid schema;                // root chunk of the schema tree
  std::optional<Cid> delta;  // carried as data, never set by the system
  std::optional<Cid> indexes;     // the commit's index set
  std::optional<Cid> embeddings;  // root chunk of the embedding tree
  std::string author;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  uint64_t time = 0;  // microseconds since the Unix epoch
  std::string message;
  std::optional<Signature> signature;
  Value::Map extra;

  friend bool operator==(const Commit&, const Commit&) = default;
};

// Canonical bytes and Cid; optional fields are written only when present. Fails only
// with an encode error (a bad value in `extra`, or an `extra` key repeating a field).
[[nodiscard]] Result<Encoded> encode_commit(const Commit& commit);

// Strict decoding of one commit map. Requires "_kind", "change_id", "parents", "nodes",
// "edges", "schema", "author", "time", "message"; "_kind" must be "commit" and
// "change_id" 16 bytes. Optional fields read as absent when missing or null; other keys
// go to `extra`. Errors are codec decode errors.
[[nodiscard]] Result<Commit> decode_commit(ByteView bytes);

}  // namespace vesk
