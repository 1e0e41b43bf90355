/*
 * Builds and renders the errors the library returns. Each named constructor sets a kind, a
 * one-byte code within that kind, and only the payload its message needs: free text, one or two
 * CIDs, or two numbers. message() turns the kind and code into readable text using those fields.
 * text() puts a kind prefix in front of that text.
 */
#include "vesk/codec/error.h"

namespace vesk {

// Identifier errors have no sub-code, so the code byte is 0 and message() returns the text
// unchanged.
Error Error::id(std::string message) {
  Error e(ErrorKind::kId, 0);
  e.detail_ = std::move(message);
  return e;
}

Error Error::codec(CodecCode code, std::string message) {
  Error e(ErrorKind::kCodec, uint8_t(code));
  e.detail_ = std::move(message);
  return e;
}

Error Error::not_found(const Cid& cid) {
  // message() reads cid_ for this code without checking it, so this constructor must set it.
  Error e(ErrorKind::kStore, uint8_t(StoreCode::kNotFound));
  e.cid_ = cid;
  return e;
}

Error Error::cid_mismatch(const Cid& claimed, const Cid& computed) {
  Error e(ErrorKind::kStore, uint8_t(StoreCode::kCidMismatch));
  e.cid_ = claimed;
  // cid_ holds the claimed identifier and cid2_ the computed one; message() prints them in that
  // order.
  e.cid2_ = computed;
  return e;
}

Error Error::io(std::string message) {
  Error e(ErrorKind::kStore, uint8_t(StoreCode::kIo));
  e.detail_ = std::move(message);
  return e;
}

Error Error::embedding_size_mismatch(uint64_t expected, uint64_t actual) {
  Error e(ErrorKind::kObject, uint8_t(ObjectCode::kEmbeddingSizeMismatch));
  e.a_ = expected;
  e.b_ = actual;
  return e;
}

// No payload is set, so this suits the repository codes whose message is fixed text.
Error Error::repo(RepoCode code) { return Error(ErrorKind::kRepo, uint8_t(code)); }

Error Error::index_corruption(std::string message, const Cid& cid) {
  Error e(ErrorKind::kRepo, uint8_t(RepoCode::kIndexCorruption));
  e.detail_ = std::move(message);
  e.cid_ = cid;
  return e;
}

// Example: vector_dim_mismatch(768, 384) renders through text() as "repo: vector dim mismatch:
// index dim is 768, query dim is 384".
Error Error::vector_dim_mismatch(uint64_t index_dim, uint64_t query_dim) {
  Error e(ErrorKind::kRepo, uint8_t(RepoCode::kVectorDimMismatch));
  e.a_ = index_dim;
  e.b_ = query_dim;
  return e;
}

Error Error::sign(SignCode code, std::string detail) {
  Error e(ErrorKind::kSign, uint8_t(code));
  e.detail_ = std::move(detail);
  return e;
}

Error Error::key_revoked(uint64_t revoked_at, uint64_t object_time) {
  Error e(ErrorKind::kSign, uint8_t(SignCode::kKeyRevoked));
  e.a_ = revoked_at;
  e.b_ = object_time;
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::kId:
      return detail_;
    case ErrorKind::kCodec:
      switch (CodecCode(code_)) {
        case CodecCode::kEncode: return "encode: " + detail_;
        case CodecCode::kDecode: return "decode: " + detail_;
        case CodecCode::kNonCanonical: return "non-canonical form: " + detail_;
      }
      // A codec code with no case here leaves the switch and reaches the closing return of
      // detail_.
      break;
    case ErrorKind::kStore:
      switch (StoreCode(code_)) {
        case StoreCode::kNotFound: return "not found: " + cid_->to_text();
        case StoreCode::kCidMismatch:
          return "cid mismatch: claimed " + cid_->to_text() + ", computed " + cid2_->to_text();
        case StoreCode::kIo: return "io: " + detail_;
      }
      break;
    // Object errors have one shape, so the code is not consulted; a_ and b_ are printed as the
    // expected and actual sizes.
    case ErrorKind::kObject:
      return "embedding size mismatch: expected " + std::to_string(a_) + " bytes, got " +
             std::to_string(b_);
    case ErrorKind::kRepo:
      switch (RepoCode(code_)) {
        case RepoCode::kNotInitialized:
          return "repository not initialized (op-heads store is empty)";
        case RepoCode::kStale: return "stale: observed state is no longer current";
        case RepoCode::kNoCommonAncestor:
          return "op-DAG has no common ancestor across the current heads";
        case RepoCode::kIndexCorruption:
          return "index corruption: " + detail_ + " (cid = " + cid_->to_text() + ")";
        case RepoCode::kVectorDimMismatch:
          return "vector dim mismatch: index dim is " + std::to_string(a_) +
                 ", query dim is " + std::to_string(b_);
        case RepoCode::kNoSelectors:
          return "retrieve: no filters or rankers configured. A text query requires an "
                 "embedder: `vesk config set embed.provider ollama && vesk config set "
                 "embed.model nomic-embed-text` (or pass `--where K=V` / `--label L` for a "
                 "pure filter query).";
      }
      break;
    case ErrorKind::kSign:
      switch (SignCode(code_)) {
        case SignCode::kNoSignature: return "no signature attached";
        case SignCode::kUnsupportedAlgorithm: return "unsupported signature algorithm: " + detail_;
        case SignCode::kMalformedPublicKey: return "malformed public key";
        case SignCode::kMalformedSignature: return "malformed signature";
        case SignCode::kVerificationFailed: return "signature verification failed";
        case SignCode::kEncoding: return "encoding: " + detail_;
        case SignCode::kKeyRevoked:
          return "key revoked at " + std::to_string(a_) + " \xC2\xB5s (object time: " +
                 std::to_string(b_) + " \xC2\xB5s)";
      }
      break;
  }
  // Reached when a kind or code has no case above; kinds that carry free text still show their
  // detail here.
  return detail_;
}

std::string Error::text() const {
  // The array is indexed by the numeric kind, so its entries must follow the order of the
  // ErrorKind values, with one entry added for each new kind.
  static constexpr const char* kPrefix[] = {"id: ", "codec: ", "store: ",
                                            "object: ", "repo: ", "sign: "};
  return std::string(kPrefix[uint8_t(kind_)]) + message();
}

}  // namespace vesk
