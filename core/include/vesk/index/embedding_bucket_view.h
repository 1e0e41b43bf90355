// Reading one model's embedding out of an embedding bucket's bytes without copying them:
// the text and the vector are views into the bucket. Used where every bucket of a commit
// is read at once (the dense index build), so that a row costs no allocation.
//
// The view decoder is strict and total: it answers only for a bucket the general decoder
// (decode_embedding_bucket) accepts, with the same answer embedding_in_bucket gives (the
// first entry whose model is `model`), and says `kGeneral` for everything else: bytes
// that do not decode, and valid buckets it does not read itself (keys beyond the known
// ones, which the general decoder keeps or skips). The caller then runs the general
// decoder, which gives the error or the embedding. It never reads outside `bytes`.
#pragma once

#include <cstdint>
#include <string_view>

#include "vesk/codec/bytes.h"
#include "vesk/objects/embedding.h"

namespace vesk {

// An embedding whose model text and vector bytes point into a buffer.
struct EmbeddingView {
  std::string_view model;
  Dtype dtype = Dtype::kF32;
  uint32_t dim = 0;
  ByteView vector;
};

// The view of a stored embedding's fields.
inline EmbeddingView view_of(const Embedding& e) {
  return {e.model, e.dtype, e.dim, as_bytes(e.vector)};
}

struct BucketEmbedding {
  enum class Outcome : uint8_t {
    kFound,    // `embedding` is the entry for the model
    kAbsent,   // a valid bucket without an entry for the model
    kGeneral,  // not answered here: use the general decoder
  };
  Outcome outcome = Outcome::kGeneral;
  EmbeddingView embedding;
};

// The entry for `model` in the embedding bucket `bytes`; views valid while `bytes` are.
BucketEmbedding embedding_view_in_bucket(ByteView bytes, std::string_view model);

}  // namespace vesk
