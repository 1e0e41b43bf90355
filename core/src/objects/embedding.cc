/*
 * Handles dense and sparse embedding records. For dense ones it provides dtype names and widths, a
 * check that dim times width equals the vector's byte length, decoding of stored little-endian
 * elements of any dtype into floats, encoding of floats into f32 bytes, and a CBOR codec. Sparse
 * embeddings keep an index array and a value array; values are written as float64 and read back
 * through read_float32. Dense records are written with a hand-built map head; sparse records are
 * written through CborMap.
 */
#include "vesk/objects/embedding.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "objects/fields.h"

namespace vesk {
namespace {

// The order must match EmbeddingField, since read_record's indices are cast to it.
const std::initializer_list<std::string_view> kEmbeddingKeys = {"model", "dtype", "dim", "vector"};
// Indices into kEmbeddingKeys.
enum EmbeddingField { kModel, kDtype, kDim, kVector };

// The order must match SparseField.
const std::initializer_list<std::string_view> kSparseKeys = {"indices", "values", "vocab_id"};
// Indices into kSparseKeys.
enum SparseField { kIndices, kValues, kVocabId };

uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // p[0] is the least significant byte, so the bytes 0x34 0x12 give 0x1234. n is a dtype width, at
  // most 8.
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Round-to-nearest-even narrowing that stays defined for doubles beyond float range.
float narrow(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isnan(d)) return std::signbit(d) ? -std::numeric_limits<float>::quiet_NaN()
                                            : std::numeric_limits<float>::quiet_NaN();
  double a = std::fabs(d);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A value at or beyond the halfway point rounds to infinity, as round-to-nearest-even would. A
  // value between FLT_MAX and that point rounds down to FLT_MAX on the next line. A plain cast of
  // an out-of-range double would be undefined.
  if (a >= kOverflow) return d > 0 ? kInf : -kInf;
  if (a > kMax) return d > 0 ? float(kMax) : -float(kMax);
  return float(d);
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::kF16: return "f16";
    case Dtype::kF32: return "f32";
    case Dtype::kF64: return "f64";
    case Dtype::kI8: return "i8";
  }
  // The fallback for values outside the enumerators.
  return "f32";
}

Result<Dtype> parse_dtype(std::string_view name) {
  if (name == "f16") return Dtype::kF16;
  if (name == "f32") return Dtype::kF32;
  if (name == "f64") return Dtype::kF64;
  if (name == "i8") return Dtype::kI8;
  return fail(unknown_variant(name, {"f16", "f32", "f64", "i8"}));
}

size_t dtype_width(Dtype dtype) {
  switch (dtype) {
    case Dtype::kF16: return 2;
    case Dtype::kF32: return 4;
    case Dtype::kF64: return 8;
    case Dtype::kI8: return 1;
  }
  return 4;
}

Status check_embedding_size(const Embedding& e) {
  // A 64-bit product, so dim times 8 cannot overflow. For example, dim 384 in f16 needs 768 bytes.
  uint64_t expected = uint64_t(e.dim) * dtype_width(e.dtype);
  if (expected != e.vector.size()) return fail(Error::embedding_size_mismatch(expected, e.vector.size()));
  return {};
}

float f16_to_f32(uint16_t half) {
  uint32_t sign = uint32_t(half & 0x8000u) << 16;
  // A half has 1 sign bit, 5 exponent bits and 10 mantissa bits; the sign moves to bit 31 of the
  // float.
  uint32_t exp = (half >> 10) & 0x1fu;
  uint32_t mant = half & 0x3ffu;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24, exact in single precision.
    float f = std::ldexp(float(mant), -24);
    return sign ? -f : f;
  }
  uint32_t bits;
  if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity, or NaN keeping its payload
  } else {
    // The exponent is rebiased from 15 to 127 and the mantissa moves to the top of the 23-bit
    // field. 0x3C00 has exponent 15 and mantissa 0, which gives 127 << 23, that is 1.0f.
    bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

Result<std::vector<float>> decode_vector_f32(const Embedding& e) {
  VESK_CHECK(check_embedding_size(e));
  size_t width = dtype_width(e.dtype);
  // The size check above guarantees dim * width bytes, which p walks one element at a time.
  const auto* p = reinterpret_cast<const uint8_t*>(e.vector.data());
  std::vector<float> out;
  out.reserve(e.dim);
  for (uint32_t i = 0; i < e.dim; ++i, p += width) {
    uint64_t raw = load_le(p, width);
    switch (e.dtype) {
      case Dtype::kF16: out.push_back(f16_to_f32(uint16_t(raw))); break;
      case Dtype::kF32: out.push_back(std::bit_cast<float>(uint32_t(raw))); break;
      case Dtype::kF64: out.push_back(narrow(std::bit_cast<double>(raw))); break;
      // No scaling is applied: the byte 0xFF becomes -1.0.
      case Dtype::kI8: out.push_back(float(std::bit_cast<int8_t>(uint8_t(raw)))); break;
    }
  }
  return out;
}

std::string encode_vector_f32(std::span<const float> values) {
  // On little-endian hosts a float's memory is already the stored layout; otherwise each float's
  // bits are written low byte first, matching load_le.
  if constexpr (std::endian::native == std::endian::little) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  } else {
    std::string out;
    out.reserve(values.size() * 4);
    for (float v : values) {
      auto bits = std::bit_cast<uint32_t>(v);
      for (int shift = 0; shift < 32; shift += 8) out.push_back(char((bits >> shift) & 0xff));
    }
    return out;
  }
}

void encode_embedding(CborWriter& w, const Embedding& e) {
  // Keys in canonical order: shorter first, then bytewise.
  w.head(5, 4);
  w.text("dim");
  w.uint(e.dim);
  w.text("dtype");
  w.text(dtype_name(e.dtype));
  w.text("model");
  w.text(e.model);
  w.text("vector");
  w.bytes(std::string_view(e.vector));
}

// All four fields are required. Unknown keys are skipped and dropped, but the same unknown key
// twice fails. The agreement of dim with the vector length is checked by decode_vector_f32, not
// here.
Result<Embedding> decode_embedding(CborReader& r, int depth) {
  Embedding e;
  bool has[kVector + 1] = {};
  std::set<std::string> ignored;
  VESK_CHECK(read_record(r, kEmbeddingKeys, depth, [&](int index, std::string key) -> Status {
    if (index < 0) return skip_ignored_field(r, std::move(key), ignored, depth + 1);
    has[index] = true;
    switch (EmbeddingField(index)) {
      case kModel: {
        VESK_TRY(v, r.read_text());
        e.model = std::move(v);
        return {};
      }
      case kDtype: {
        VESK_TRY(v, r.read_text());
        VESK_TRY(d, parse_dtype(v));
        e.dtype = d;
        return {};
      }
      case kDim: {
        // A dim over 32 bits fails.
        VESK_TRY(v, read_u32(r));
        e.dim = v;
        return {};
      }
      case kVector: {
        VESK_TRY(v, r.read_bytes());
        e.vector = std::move(v);
        return {};
      }
    }
    return {};
  }));
  for (EmbeddingField f : {kModel, kDtype, kDim, kVector})
    if (!has[f]) return fail(missing_field(*(kEmbeddingKeys.begin() + f)));
  return e;
}

void encode_sparse_embedding(CborWriter& w, const SparseEmbedding& s) {
  CborMap m;
  CborWriter& iw = m.key("indices");
  iw.array(s.indices.size());
  for (uint32_t i : s.indices) iw.uint(i);
  CborWriter& vw = m.key("values");
  vw.array(s.values.size());
  // Widening a float to double is exact, so each value round-trips.
  for (float v : s.values) vw.float64(double(v));
  m.key("vocab_id").text(s.vocab_id);
  m.write_to(w);
}

// All three keys are required; unknown keys are skipped as in decode_embedding.
Result<SparseEmbedding> decode_sparse_embedding(CborReader& r, int depth) {
  SparseEmbedding s;
  bool has[kVocabId + 1] = {};
  std::set<std::string> ignored;
  VESK_CHECK(read_record(r, kSparseKeys, depth, [&](int index, std::string key) -> Status {
    if (index < 0) return skip_ignored_field(r, std::move(key), ignored, depth + 1);
    has[index] = true;
    switch (SparseField(index)) {
      case kIndices: {
        VESK_TRY(v, read_list<uint32_t>(r, depth + 1,
                                        [](CborReader& rr, int) { return read_u32(rr); }));
        s.indices = std::move(v);
        return {};
      }
      case kValues: {
        VESK_TRY(v, read_list<float>(r, depth + 1,
                                     [](CborReader& rr, int) { return rr.read_float32(); }));
        s.values = std::move(v);
        return {};
      }
      case kVocabId: {
        VESK_TRY(v, r.read_text());
        s.vocab_id = std::move(v);
        return {};
      }
    }
    return {};
  }));
  for (SparseField f : {kIndices, kValues, kVocabId})
    if (!has[f]) return fail(missing_field(*(kSparseKeys.begin() + f)));
  return s;
}

}  // namespace vesk
