/*
 * Tests the signature codec: stored key order, round trip, an unknown key that still decodes to
 * the same value, and a missing sig field. Also fixes the text of each signing error and checks
 * that all of them have the sign kind.
 */
#include "vesk/objects/signature.h"

#include <gtest/gtest.h>

#include "object_fixtures.h"

namespace vesk {
namespace {

using testing::raw_map;

// Requires the whole string to be one signature: expect_end rejects trailing bytes.
Result<Signature> decode_whole(const std::string& bytes) {
  CborReader r(as_bytes(bytes));
  VESK_TRY(s, decode_signature(r, 0));
  VESK_CHECK(r.expect_end());
  return s;
}

TEST(SignatureCodec, StoredOrderRoundTripAndUnknownKeys) {
  Signature s{"ed25519", "\x01\x02", "\x03"};
  std::string bytes;
  CborWriter w(bytes);
  encode_signature(w, s);
  // The listed order sorts keys by length: "sig" (3), "algo" (4), "public_key" (10).
  EXPECT_EQ(testing::stored_keys(as_bytes(bytes)),
            (std::vector<std::string>{"sig", "algo", "public_key"}));
  EXPECT_EQ(decode_whole(bytes), s);

  testing::Entries e = testing::entries_of(as_bytes(bytes));
  // Adding an unknown "kid" key still decodes equal to s, so unknown keys are not an error here.
  EXPECT_EQ(decode_whole(raw_map(testing::with(e, "kid", Value::text("k1")))), s);
  EXPECT_EQ(decode_whole(raw_map(testing::without(e, "sig"))).error().text(),
            "codec: decode: missing field `sig`");
}

TEST(SignatureErrors, Texts) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::sign(SignCode::kNoSignature), "sign: no signature attached"},
      {Error::sign(SignCode::kUnsupportedAlgorithm, "rsa"),
       "sign: unsupported signature algorithm: rsa"},
      {Error::sign(SignCode::kMalformedPublicKey), "sign: malformed public key"},
      {Error::sign(SignCode::kMalformedSignature), "sign: malformed signature"},
      {Error::sign(SignCode::kVerificationFailed), "sign: signature verification failed"},
      {Error::sign(SignCode::kEncoding, "Float must be a finite number, not Infinity or NaN"),
       "sign: encoding: Float must be a finite number, not Infinity or NaN"},
      {Error::key_revoked(100, 250), "sign: key revoked at 100 \xC2\xB5s (object time: 250 \xC2\xB5s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), ErrorKind::kSign);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace vesk
