/*
 * Table test that pins, for each Error factory, the full text (category prefix such as "store:" or
 * "repo:" followed by the message) and the Python exception class it maps to. Each case's text and
 * class are checked separately, and the class check is labelled with the expected text so a
 * failing case can be found.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Error, TextsAndPythonClasses) {
  // One Cid, of the empty block, serves every error that carries a Cid. Its text form ct is
  // spliced into the expected strings exactly as to_text renders it.
  Cid c = Cid::of_block({});
  std::string ct = c.to_text();
  using P = PyErrorClass;
  struct Case {
    Error error;
    // Compared whole with EXPECT_EQ, so any change to a prefix, separator or wording fails.
    std::string text;
    P cls;
  } cases[] = {
      {Error::id("cid: input too short"), "id: cid: input too short", P::kValueError},
      {Error::encode("Float must be a finite number, not Infinity or NaN"),
       "codec: encode: Float must be a finite number, not Infinity or NaN", P::kValueError},
      {Error::decode("missing field `id`"), "codec: decode: missing field `id`", P::kValueError},
      {Error::non_canonical("x"), "codec: non-canonical form: x", P::kValueError},
      {Error::not_found(c), "store: not found: " + ct, P::kVeskError},
      {Error::cid_mismatch(c, c), "store: cid mismatch: claimed " + ct + ", computed " + ct,
       P::kVeskError},
      {Error::io("lmdb: boom"), "store: io: lmdb: boom", P::kVeskError},
      {Error::embedding_size_mismatch(16, 12),
       "object: embedding size mismatch: expected 16 bytes, got 12", P::kValueError},
      {Error::repo(RepoCode::kNotInitialized),
       "repo: repository not initialized (op-heads store is empty)", P::kVeskError},
      {Error::repo(RepoCode::kStale), "repo: stale: observed state is no longer current",
       P::kVeskError},
      {Error::repo(RepoCode::kNoCommonAncestor),
       "repo: op-DAG has no common ancestor across the current heads", P::kVeskError},
      {Error::index_corruption("IndexSet build: decode node at key ProllyKey(00)", c),
       "repo: index corruption: IndexSet build: decode node at key ProllyKey(00) (cid = " + ct +
           ")",
       P::kVeskError},
      {Error::vector_dim_mismatch(4, 3), "repo: vector dim mismatch: index dim is 4, query dim is 3",
       P::kValueError},
      {Error::repo(RepoCode::kNoSelectors),
       "repo: retrieve: no filters or rankers configured. A text query requires an embedder: "
       "`vesk config set embed.provider ollama && vesk config set embed.model "
       "nomic-embed-text` (or pass `--where K=V` / `--label L` for a pure filter query).",
       P::kValueError},
      {Error::sign(SignCode::kNoSignature), "sign: no signature attached", P::kVeskError},
      {Error::sign(SignCode::kUnsupportedAlgorithm, "rsa"),
       "sign: unsupported signature algorithm: rsa", P::kVeskError},
      {Error::sign(SignCode::kMalformedPublicKey), "sign: malformed public key", P::kVeskError},
      {Error::sign(SignCode::kMalformedSignature), "sign: malformed signature", P::kVeskError},
      {Error::sign(SignCode::kVerificationFailed), "sign: signature verification failed",
       P::kVeskError},
      {Error::sign(SignCode::kEncoding, "encode: x"), "sign: encoding: encode: x", P::kVeskError},
      {Error::key_revoked(5, 7), "sign: key revoked at 5 \xC2\xB5s (object time: 7 \xC2\xB5s)",
       P::kVeskError},
  };
  // Named c2 because c is already the Cid above. The class failure message prints the case's text
  // so the failing row can be told apart.
  for (const auto& c2 : cases) {
    EXPECT_EQ(c2.error.text(), c2.text);
    EXPECT_EQ(c2.error.python_class(), c2.cls) << c2.text;
  }
}

}  // namespace
}  // namespace vesk
