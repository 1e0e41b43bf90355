/*
 * Pins the exact text that each error constructor produces. Every error text starts with its area
 * (id, codec, store, object, repo or sign), some add a sub-kind, and constructors that take an
 * identifier or numbers put its text form or the values into the message. A wording change in any
 * listed case fails here.
 */
#include "vesk/codec/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Error, Texts) {
  // The empty block's identifier is used wherever an error carries a Cid. Its text form is spliced
  // into the expected strings, so the test does not depend on its exact value.
  Cid c = Cid::of_block({});
  std::string ct = c.to_text();
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error::id("cid: input too short"), "id: cid: input too short"},
      {Error::encode("Float must be a finite number, not Infinity or NaN"),
       "codec: encode: Float must be a finite number, not Infinity or NaN"},
      {Error::decode("missing field `id`"), "codec: decode: missing field `id`"},
      {Error::non_canonical("x"), "codec: non-canonical form: x"},
      {Error::not_found(c), "store: not found: " + ct},
      {Error::cid_mismatch(c, c), "store: cid mismatch: claimed " + ct + ", computed " + ct},
      {Error::io("lmdb: boom"), "store: io: lmdb: boom"},
      {Error::embedding_size_mismatch(16, 12),
       "object: embedding size mismatch: expected 16 bytes, got 12"},
      {Error::repo(RepoCode::kNotInitialized),
       "repo: repository not initialized (op-heads store is empty)"},
      {Error::repo(RepoCode::kStale), "repo: stale: observed state is no longer current"},
      {Error::repo(RepoCode::kNoCommonAncestor),
       "repo: op-DAG has no common ancestor across the current heads"},
      {Error::index_corruption("IndexSet build: decode node at key ProllyKey(00)", c),
       "repo: index corruption: IndexSet build: decode node at key ProllyKey(00) (cid = " + ct +
           ")"},
      {Error::vector_dim_mismatch(4, 3), "repo: vector dim mismatch: index dim is 4, query dim is 3"},
      {Error::repo(RepoCode::kNoSelectors),
       "repo: retrieve: no filters or rankers configured. A text query requires an embedder: "
       "`vesk config set embed.provider ollama && vesk config set embed.model "
       "nomic-embed-text` (or pass `--where K=V` / `--label L` for a pure filter query)."},
      {Error::sign(SignCode::kNoSignature), "sign: no signature attached"},
      {Error::sign(SignCode::kUnsupportedAlgorithm, "rsa"),
       "sign: unsupported signature algorithm: rsa"},
      {Error::sign(SignCode::kMalformedPublicKey), "sign: malformed public key"},
      {Error::sign(SignCode::kMalformedSignature), "sign: malformed signature"},
      {Error::sign(SignCode::kVerificationFailed), "sign: signature verification failed"},
      {Error::sign(SignCode::kEncoding, "encode: x"), "sign: encoding: encode: x"},
      {Error::key_revoked(5, 7), "sign: key revoked at 5 \xC2\xB5s (object time: 7 \xC2\xB5s)"},
  };
  // Each case compares the whole text, not a prefix, so punctuation and spacing are fixed as well.
  for (const auto& c2 : cases) {
    EXPECT_EQ(c2.error.text(), c2.text);
  }
}

}  // namespace
}  // namespace vesk
