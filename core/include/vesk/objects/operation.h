// Operation: one change of the repository state, a top-level object ("_kind"
// "operation"): the View it produced, the operations it followed, who made it and when.
// Its Cid is the operation id the repository reports. Keys this layout does not know
// are kept in `extra`.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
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

struct Operation {
  std::vector<Cid> parents;  // empty for the root operation
  Cid view;
  // Carried as data; the system never sets it. Each list element is 16 bytes.
  std::optional<std::map<std::string, std::vector<ChangeId>>> predecessors;
  std::string author;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::optional<std::string> host;
  uint64_t time = 0;  // microseconds since the Unix epoch
  std::string description;
  std::optional<Signature> signature;
  Value::Map extra;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Canonical bytes and Cid; optional fields are written only when present. Fails only
// with an encode error (a bad value in `extra`, or an `extra` key repeating a field).
[[nodiscard]] Result<Encoded> encode_operation(const Operation& op);

// Strict decoding of one operation map. Requires "_kind", "parents", "view", "author",
// "time", "description"; "_kind" must be "operation". Optional fields read as absent
// when missing or null; other keys go to `extra`. Errors are codec decode errors.
[[nodiscard]] Result<Operation> decode_operation(ByteView bytes);

}  // namespace vesk
