// RefTarget: the value of a named ref, nested without "_kind" and tagged by its own
// "kind" key. A normal ref points at one commit; a conflicted ref, left by concurrent
// moves, keeps the candidate targets ("adds") and the targets they replaced
// ("removes"). Keys a variant does not use are ignored when decoding.
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <variant>
#include <vector>

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"

namespace vesk {

struct RefTarget {
  struct Normal {
    Cid target;
    friend bool operator==(const Normal&, const Normal&) = default;
  };
  struct Conflicted {
    std::vector<Cid> adds;
    std::vector<Cid> removes;
    friend bool operator==(const Conflicted&, const Conflicted&) = default;
  };

  std::variant<Normal, Conflicted> value;

  static RefTarget normal(const Cid& target) { return {Normal{target}}; }
  static RefTarget conflicted(std::vector<Cid> adds, std::vector<Cid> removes) {
    return {Conflicted{std::move(adds), std::move(removes)}};
  }
  bool is_normal() const { return std::holds_alternative<Normal>(value); }
  // The commit a normal ref points at, or nullptr for a conflicted one.
  const Cid* target() const {
    const Normal* n = std::get_if<Normal>(&value);
    return n ? &n->target : nullptr;
  }

  friend bool operator==(const RefTarget&, const RefTarget&) = default;
};

// Writes {"kind": "normal", "target"} or {"adds", "kind": "conflicted", "removes"}.
void encode_ref_target(CborWriter& w, const RefTarget& t);

// Reads one ref target. "kind" is required and must be "normal" or "conflicted"
// (otherwise an unknown-variant decode error naming the text), then the variant's own
// keys are required. `depth` counts the arrays and maps around the ref's own map.
[[nodiscard]] Result<RefTarget> decode_ref_target(CborReader& r, int depth);

}  // namespace vesk
