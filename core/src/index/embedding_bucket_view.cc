/*
 * Finds, without building a full object, the embedding stored for one model in a CBOR embedding
 * bucket. The bucket must be a map holding "_kind" equal to "embedding_bucket" and may hold
 * "entries", an array of {model, embedding} maps. Each embedding is itself a map of model, dtype,
 * dim and vector. read_known_map does the shared key checking, and each level's callback reads the
 * value for the key it gets. Any parse failure yields a default BucketEmbedding instead of a
 * partial answer.
 */
#include "vesk/index/embedding_bucket_view.h"

#include "vesk/codec/cbor_reader.h"

namespace vesk {
namespace {

// Reads a map of text keys from `known` (at most 8), each at most once, calling
// `field(index)` to read the value of each; false for anything else.
template <class F>
bool read_known_map(CborReader& r, std::initializer_list<std::string_view> known, F&& field) {
  // Keys may come in any order; the bitmask uses bit j for known[j], so seeing "entries" twice in
  // {"_kind","entries"} finds bit 2 already set and fails.
  auto n = r.read_map_len();
  if (!n) return false;
  unsigned seen = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.read_text_view();
    if (!key) return false;
    int index = -1, j = 0;
    for (std::string_view k : known) {
      if (k == *key) index = j;
      ++j;
    }
    // An unknown key fails the read rather than being skipped.
    if (index < 0 || (seen & (1u << index)) != 0) return false;
    seen |= 1u << index;
    if (!field(index)) return false;
  }
  return true;
}

bool read_embedding(CborReader& r, EmbeddingView& out) {
  unsigned got = 0;
  bool ok = read_known_map(r, {"model", "dtype", "dim", "vector"}, [&](int index) {
    // Records which keys appeared, since read_known_map rejects only duplicates and unknowns, not
    // missing keys.
    got |= 1u << index;
    switch (index) {
      case 0: {
        auto model = r.read_text_view();
        if (!model) return false;
        out.model = *model;
        return true;
      }
      case 1: {
        auto name = r.read_text_view();
        if (!name) return false;
        auto dtype = parse_dtype(*name);
        if (!dtype) return false;
        out.dtype = *dtype;
        return true;
      }
      case 2: {
        auto dim = r.read_uint();
        // Values above UINT32_MAX are rejected so the narrowing cast below cannot truncate.
        if (!dim || *dim > UINT32_MAX) return false;
        out.dim = uint32_t(*dim);
        return true;
      }
      default: {
        auto vector = r.read_bytes_view();
        if (!vector) return false;
        out.vector = *vector;
        return true;
      }
    }
  });
  // All four keys are required: a map without "dim" leaves got at 0b1011 (0xB) and fails.
  return ok && got == 0xF;
}

bool read_entry(CborReader& r, std::string_view& model, EmbeddingView& embedding) {
  unsigned got = 0;
  bool ok = read_known_map(r, {"model", "embedding"}, [&](int index) {
    got |= 1u << index;
    // The entry's own "model" is what gets matched, not the one inside its embedding.
    if (index == 1) return read_embedding(r, embedding);
    auto text = r.read_text_view();
    if (!text) return false;
    model = *text;
    return true;
  });
  return ok && got == 0x3;
}

}  // namespace

BucketEmbedding embedding_view_in_bucket(ByteView bytes, std::string_view model) {
  // Returned whenever the bytes fail to parse, whatever has been read so far.
  const BucketEmbedding general;
  BucketEmbedding answer{BucketEmbedding::Outcome::kAbsent, {}};
  CborReader r(bytes);
  bool has_kind = false;
  bool ok = read_known_map(r, {"_kind", "entries"}, [&](int index) {
    if (index == 0) {
      has_kind = true;
      auto kind = r.read_text_view();
      return kind && *kind == "embedding_bucket";
    }
    auto count = r.read_array_len();
    if (!count) return false;
    for (uint64_t i = 0; i < *count; ++i) {
      std::string_view entry_model;
      EmbeddingView embedding;
      if (!read_entry(r, entry_model, embedding)) return false;
      // The first matching entry wins, but later entries are still parsed, so a malformed later
      // entry still fails the whole bucket.
      if (answer.outcome == BucketEmbedding::Outcome::kAbsent && entry_model == model)
        answer = {BucketEmbedding::Outcome::kFound, embedding};
    }
    return true;
  });
  // "_kind" is required while "entries" is not: a bucket without entries answers kAbsent.
  // expect_end rejects trailing bytes.
  if (!ok || !has_kind || !r.expect_end()) return general;
  return answer;
}

}  // namespace vesk
