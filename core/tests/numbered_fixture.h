// Numbered test objects: nodes whose StableId is chosen by the test (so their key order
// is known), and little-endian embedding payloads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"

namespace vesk::test {

// The id whose first byte is `n` and the rest zero: ids (and node keys) sort by `n`.
inline StableId sid(uint8_t n) {
  StableId s;
  s.bytes[0] = n;
  return s;
}
inline uint8_t num(const StableId& id) { return id.bytes[0]; }

inline Node numbered(uint8_t n, std::string ntype, Value::Map props = {},
                     std::optional<std::string> summary = std::nullopt) {
  Node node;
  node.id = sid(n);
  node.ntype = std::move(ntype);
  node.props = std::move(props);
  node.summary = std::move(summary);
  return node;
}

// An "f32" embedding of `values`, stored little-endian.
inline Embedding f32_embedding(const std::string& model, const std::vector<float>& values) {
  Embedding e;
  e.model = model;
  e.dtype = Dtype::kF32;
  e.dim = uint32_t(values.size());
  e.vector = encode_vector_f32(values);
  return e;
}

}  // namespace vesk::test
