/*
 * Tests the content identifier type: building one from block bytes, moving between binary and text
 * forms, rejecting malformed or truncated binary input with specific error texts, ordering, and
 * recomputing a digest with the hash an identifier names. The last test holds the varint reader to
 * strict decoding. Each round trip parses what the writer produced and expects an equal value, so
 * to_binary, to_text, from_binary and from_text are checked against each other rather than alone.
 */
#include "vesk/codec/cid.h"

#include <gtest/gtest.h>

#include "codec/varint.h"
#include "test_util.h"
#include "vesk/codec/hash.h"

namespace vesk {
namespace {

using test::hex;
using test::unhex;

TEST(Cid, EmptyBlockIdentifier) {
  Cid c = Cid::of_block({});
  EXPECT_EQ(hex(c.to_binary()),
            "01711220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string text = c.to_text();
  // The text length and prefix are fixed for this identifier, and parsing the text back must give
  // an identifier equal to the original.
  EXPECT_EQ(text.size(), 59u);
  EXPECT_EQ(text.substr(0, 7), "bafyrei");
  auto back = Cid::from_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(Cid, BinaryRoundTripOfVersionZero) {
  // A version-0 binary identifier here is a two-byte prefix followed by 32 digest bytes of 0x07,
  // with no leading version or codec varint.
  std::string v0 = unhex("1220") + std::string(32, '\x07');
  auto c = Cid::from_binary(as_bytes(v0));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->version, 0);
  // Version 0 carries no codec in its bytes, so parsing must supply the dag-pb codec.
  EXPECT_EQ(c->codec, kCodecDagPb);
  // Writing it back must not add a version or a codec, or the binary would no longer match the
  // input.
  EXPECT_EQ(c->to_binary(), v0);
  EXPECT_EQ(c->to_text().substr(0, 2), "Qm");
  auto back = Cid::from_text(c->to_text());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *c);
}

// Each strict prefix of a valid binary identifier, from zero bytes up to one byte short of the
// full length, must be rejected rather than read as a shorter identifier.
TEST(Cid, EveryTruncatedPrefixFails) {
  std::string bin = Cid::of_block(as_bytes("x")).to_binary();
  for (size_t n = 0; n < bin.size(); ++n) {
    auto c = Cid::from_binary(as_bytes(std::string_view(bin).substr(0, n)));
    EXPECT_FALSE(c.has_value()) << "prefix of " << n << " bytes parsed";
  }
}

TEST(Cid, ParseFailures) {
  std::string digest(32, '\x01');
  struct Case {
    std::string input;
    std::string prefix;
  } cases[] = {
      {"", "cid: "},
      {unhex("02 71 12 20") + digest, "cid: invalid CID version"},
      {unhex("00 71 12 20") + digest, "cid: explicit version-0"},
      {unhex("01 71 12 20") + digest + "x", "cid: parsing error"},
      {unhex("01 71 12 41") + std::string(65, 'a'), "multihash: "},
      {unhex("01 f1 00 12 20") + digest, "cid: varint decode error"},  // non-minimal
      {unhex("01 ff ff ff ff ff ff ff ff ff ff 01 12 20") + digest, "cid: varint decode error"},
  };
  // Only the start of each error text is compared, so the detail after the prefix may change. The
  // last case is a varint longer than the ten bytes that the largest 64-bit value takes, as the
  // varint test below shows.
  for (const auto& c : cases) {
    auto r = Cid::from_binary(as_bytes(c.input));
    ASSERT_FALSE(r.has_value()) << hex(c.input);
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << r.error();
  }
}

// An identifier built by make with another codec and hash must survive the binary round trip. It
// must also differ from of_block of the same input.
TEST(Cid, OtherCodecsAndHashesRoundTrip) {
  Cid raw = Cid::make(kCodecRaw, kHashBlake3, blake3_256(as_bytes("abc")));
  auto back = Cid::from_binary(as_bytes(raw.to_binary()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, raw);
  EXPECT_NE(raw, Cid::of_block(as_bytes("abc")));
}

TEST(Cid, OrderingIsFieldwiseThenDigest) {
  // The two digests differ only in their last byte, so a < b can only come from the digest
  // comparison.
  std::string lo(32, '\x00'), hi(32, '\x00');
  hi[31] = 1;
  Cid a = Cid::make(kCodecDagCbor, kHashSha256, as_bytes(lo));
  Cid b = Cid::make(kCodecDagCbor, kHashSha256, as_bytes(hi));
  Cid raw = Cid::make(kCodecRaw, kHashSha256, as_bytes(hi));
  EXPECT_LT(a, b);
  EXPECT_LT(raw, a);  // codec 0x55 < 0x71 decides before the digest
}

TEST(Cid, VerificationRecomputesWithTheClaimedHash) {
  std::string bytes = "block";
  Cid blake = Cid::make(kCodecDagCbor, kHashBlake3, blake3_256(as_bytes(bytes)));
  // compute_claimed hashes the bytes with the identifier's own hash, so a matching result shows
  // the BLAKE3 digest is recomputed rather than a default hash.
  auto computed = compute_claimed(blake, as_bytes(bytes));
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(*computed, blake);
  Cid other = Cid::make(kCodecDagCbor, 0x13, as_bytes(std::string(64, 'z')));
  // With hash code 0x13 and a 64-byte digest, compute_claimed gives no value at all, not a
  // mismatching identifier.
  EXPECT_FALSE(compute_claimed(other, as_bytes(bytes)).has_value());
}

TEST(Varint, StrictReading) {
  std::string enc;
  // The largest 64-bit value needs ten bytes of seven bits each, so every shorter prefix of its
  // encoding must fail.
  append_varint(enc, 0xffffffffffffffffULL);
  EXPECT_EQ(enc.size(), 10u);
  for (size_t n = 0; n < enc.size(); ++n) {
    ByteView in = as_bytes(std::string_view(enc).substr(0, n));
    EXPECT_FALSE(read_varint(in).has_value()) << n;
  }
  ByteView in = as_bytes(enc);
  // read_varint takes its view by reference and advances it past what it read, so the input is
  // empty after one full value.
  EXPECT_EQ(read_varint(in), 0xffffffffffffffffULL);
  EXPECT_TRUE(in.empty());
  // These must fail: a redundant zero last byte, a tenth byte holding bits beyond 64, and an
  // eleventh byte.
  for (std::string bad : {unhex("80 00"), unhex("ff ff ff ff ff ff ff ff ff 02"),
                          unhex("80 80 80 80 80 80 80 80 80 80 01")}) {
    ByteView b = as_bytes(bad);
    EXPECT_FALSE(read_varint(b).has_value()) << hex(bad);
  }
}

}  // namespace
}  // namespace vesk
