// The core error: one value of six kinds, returned (never thrown) by every fallible core
// operation. Each kind wraps the kind's own error; `text()` is the full message shown to
// callers: a kind prefix ("id: ", "codec: ", "store: ", "object: ", "repo: ", "sign: ")
// followed by the wrapped error's message. Texts are assembled only when asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vesk/codec/cid.h"

namespace vesk {

enum class ErrorKind : uint8_t { kId, kCodec, kStore, kObject, kRepo, kSign };

enum class CodecCode : uint8_t { kEncode, kDecode, kNonCanonical };
enum class StoreCode : uint8_t { kNotFound, kCidMismatch, kIo };
enum class ObjectCode : uint8_t { kEmbeddingSizeMismatch };
enum class RepoCode : uint8_t {
  kNotInitialized,
  kStale,
  kNoCommonAncestor,
  kIndexCorruption,
  kVectorDimMismatch,
  kNoSelectors,
};
enum class SignCode : uint8_t {
  kNoSignature,
  kUnsupportedAlgorithm,
  kMalformedPublicKey,
  kMalformedSignature,
  kVerificationFailed,
  kEncoding,
  kKeyRevoked,
};

class Error {
 public:
  // Identifier errors; `message` is the identifier error's own text ("cid: input too short").
  static Error id(std::string message);
  // Codec errors; `message` follows the codec kind's prefix ("missing field `id`").
  static Error codec(CodecCode code, std::string message);
  static Error encode(std::string message) { return codec(CodecCode::kEncode, std::move(message)); }
  static Error decode(std::string message) { return codec(CodecCode::kDecode, std::move(message)); }
  static Error non_canonical(std::string message) {
    return codec(CodecCode::kNonCanonical, std::move(message));
  }
  // Store errors.
  static Error not_found(const Cid& cid);
  static Error cid_mismatch(const Cid& claimed, const Cid& computed);
  static Error io(std::string message);
  // Object errors.
  static Error embedding_size_mismatch(uint64_t expected, uint64_t actual);
  // Repository errors.
  static Error repo(RepoCode code);  // the variants that carry nothing
  static Error index_corruption(std::string message, const Cid& cid);
  static Error vector_dim_mismatch(uint64_t index_dim, uint64_t query_dim);
  // Signature errors; `detail` is the algorithm name, codec message or revocation text
  // where the variant carries one (see signature.h for the helpers that build them).
  static Error sign(SignCode code, std::string detail = {});
  static Error key_revoked(uint64_t revoked_at, uint64_t object_time);

  ErrorKind kind() const { return kind_; }
  uint8_t code() const { return code_; }
  bool is(CodecCode c) const { return kind_ == ErrorKind::kCodec && code_ == uint8_t(c); }
  bool is(StoreCode c) const { return kind_ == ErrorKind::kStore && code_ == uint8_t(c); }
  bool is(RepoCode c) const { return kind_ == ErrorKind::kRepo && code_ == uint8_t(c); }
  bool is(ObjectCode c) const { return kind_ == ErrorKind::kObject && code_ == uint8_t(c); }
  bool is(SignCode c) const { return kind_ == ErrorKind::kSign && code_ == uint8_t(c); }

  // The Cid an error names (not found, index corruption, claimed Cid of a mismatch).
  const std::optional<Cid>& cid() const { return cid_; }

  // The wrapped error's message, without the kind prefix.
  std::string message() const;
  // The full text: kind prefix + message.
  std::string text() const;

 private:
  Error(ErrorKind kind, uint8_t code) : kind_(kind), code_(code) {}

  ErrorKind kind_;
  uint8_t code_;
  std::string detail_;
  std::optional<Cid> cid_;
  std::optional<Cid> cid2_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vesk

// Propagates the error of a Result-returning expression, else yields its value.
#define VESK_TRY(var, expr)                                      \
  auto var##_result_ = (expr);                                   \
  if (!var##_result_) return ::vesk::fail(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

#define VESK_CHECK(expr)                                                  \
  do {                                                                    \
    auto vesk_status_ = (expr);                                           \
    if (!vesk_status_) return ::vesk::fail(std::move(vesk_status_).error()); \
  } while (0)
