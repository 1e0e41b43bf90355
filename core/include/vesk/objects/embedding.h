// Embeddings: the dense vector of one node under one model (`Embedding`, kept in the
// embedding entries of the per-commit index) and the sparse vector a node may carry
// (`SparseEmbedding`, the node's "sparse_embed" field). Both are nested values without
// "_kind"; their decoders ignore keys they do not know.
//
// Dense vectors are stored as `dim` little-endian elements of one of four element types
// (`Dtype`). Writers of 32-bit floats lay them out with `encode_vector_f32`; readers
// turn any of them into 32-bit floats with `decode_vector_f32`; whether an
// entry whose byte length does not match `dim` is skipped or reported is the reader's
// choice, made with `check_embedding_size`.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"

namespace vesk {

// Element types of a dense vector, stored as "f16", "f32", "f64" and "i8".
enum class Dtype : uint8_t { kF16, kF32, kF64, kI8 };

// The stored name of an element type.
std::string_view dtype_name(Dtype dtype);
// The element type a stored name denotes; any other text fails with an unknown-variant
// decode error naming it.
[[nodiscard]] Result<Dtype> parse_dtype(std::string_view name);
// Bytes per element: 2, 4, 8 and 1.
size_t dtype_width(Dtype dtype);

struct Embedding {
  std::string model;
  Dtype dtype = Dtype::kF32;
  uint32_t dim = 0;
  std::string vector;  // `dim` elements, little-endian

  friend bool operator==(const Embedding&, const Embedding&) = default;
};

struct SparseEmbedding {
  std::vector<uint32_t> indices;  // indices[i] pairs with values[i]
  std::vector<float> values;
  std::string vocab_id;

  friend bool operator==(const SparseEmbedding&, const SparseEmbedding&) = default;
};

// Succeeds when `vector` holds exactly `dim` elements; else the object error
// "embedding size mismatch: expected <dim * width> bytes, got <length>".
[[nodiscard]] Status check_embedding_size(const Embedding& e);

// The elements as 32-bit floats: "f32" as stored, "f64" rounded to nearest, "i8" as the
// integer's value, "f16" widened exactly (subnormals, infinities and NaN included).
// Fails with the size mismatch error of `check_embedding_size`.
[[nodiscard]] Result<std::vector<float>> decode_vector_f32(const Embedding& e);

// The stored bytes of an "f32" vector: each element's bits, little-endian, 4 bytes per
// element. decode_vector_f32 of an "f32" embedding with these bytes gives `values` back
// bit for bit.
std::string encode_vector_f32(std::span<const float> values);

// Exact IEEE 754 half-to-single conversion of the half with bit pattern `half`.
float f16_to_f32(uint16_t half);

// Nested encoding: a map of "model", "dtype", "dim", "vector" written to `w`.
void encode_embedding(CborWriter& w, const Embedding& e);
// Reads one embedding map; all four keys are required, other keys are ignored. `depth`
// counts the arrays and maps around the embedding's own map.
[[nodiscard]] Result<Embedding> decode_embedding(CborReader& r, int depth);

// Nested encoding: a map of "indices", "values" (as doubles) and "vocab_id".
void encode_sparse_embedding(CborWriter& w, const SparseEmbedding& s);
// Reads one sparse embedding; all three keys are required, other keys are ignored. The
// values must be doubles that a 32-bit float holds exactly.
[[nodiscard]] Result<SparseEmbedding> decode_sparse_embedding(CborReader& r, int depth);

}  // namespace vesk
