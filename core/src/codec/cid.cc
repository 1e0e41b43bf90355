/*
 * Converts content identifiers between the in-memory Cid, their binary form and their multibase
 * text, and builds them from block bytes. from_text picks base32 or base58 by the text's prefix
 * and hands the decoded bytes to from_binary, which is where all structural checks happen.
 * to_binary and to_text are the inverses: version 0 is written as a bare multihash, and version 1
 * as four varints followed by the digest. compute_claimed rehashes bytes with the algorithm a
 * given Cid names, so that the result can be compared with the claim.
 */
#include "vesk/codec/cid.h"

#include <optional>

#include "codec/multibase.h"
#include "codec/varint.h"
#include "vesk/codec/hash.h"

namespace vesk {

Cid Cid::of_block(ByteView bytes) {
  Digest32 d = sha256(bytes);
  return make(kCodecDagCbor, kHashSha256, d);
}

Cid Cid::make(uint64_t codec, uint64_t hash_code, ByteView digest) {
  Cid c;
  c.version = 1;
  c.codec = codec;
  c.hash_code = hash_code;
  // Digests longer than 64 bytes are cut to their first 64; from_binary rejects such lengths
  // before it gets here.
  c.digest_len = uint8_t(digest.size() > 64 ? 64 : digest.size());
  std::memcpy(c.digest.data(), digest.data(), c.digest_len);
  return c;
}

std::expected<Cid, std::string> Cid::from_binary(ByteView bytes) {
  auto fail = [](const char* reason) { return std::unexpected(std::string(reason)); };
  // Version 0: the bare SHA2-256 multihash.
  if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
    Cid c;
    c.version = 0;
    c.codec = kCodecDagPb;
    c.hash_code = kHashSha256;
    c.digest_len = 32;
    std::memcpy(c.digest.data(), bytes.data() + 2, 32);
    return c;
  }
  // The system's own form (1, 0x71, 0x12, 32 digest bytes): one-byte varints, read
  // directly. Anything else takes the general path below.
  if (bytes.size() == 36 && bytes[0] == 0x01 && bytes[1] == 0x71 && bytes[2] == 0x12 &&
      bytes[3] == 0x20) {
    return make(kCodecDagCbor, kHashSha256, bytes.subspan(4));
  }
  // Without this check, an empty input would be reported as a varint decode error instead of as
  // too short.
  if (bytes.empty()) return fail("cid: input too short");
  ByteView in = bytes;
  auto version = read_varint(in);
  if (!version) return fail("cid: varint decode error");
  if (*version == 0) return fail("cid: explicit version-0 form is not allowed");
  if (*version != 1) return fail("cid: invalid CID version");
  auto codec = read_varint(in);
  // read_varint leaves `in` untouched on failure, so an empty remainder means the input ended
  // before this field, while any bytes left mean the varint there was malformed.
  if (!codec) return fail(in.empty() ? "cid: input too short" : "cid: varint decode error");
  auto hash_code = read_varint(in);
  if (!hash_code) return fail(in.empty() ? "multihash: input too short" : "multihash: varint decode error");
  auto len = read_varint(in);
  if (!len) return fail(in.empty() ? "multihash: input too short" : "multihash: varint decode error");
  if (*len > 64) return fail("multihash: invalid digest size");
  if (in.size() < *len) return fail("multihash: input too short");
  // The digest must fill the rest exactly: with a declared length of 32, 31 remaining bytes are
  // too short and 33 leave a trailing byte.
  if (in.size() > *len) return fail("cid: parsing error: trailing bytes");
  return make(*codec, *hash_code, in);
}

std::expected<Cid, std::string> Cid::from_text(std::string_view text) {
  std::optional<std::string> raw;
  if (!text.empty() && text[0] == 'b') {
    raw = base32_lower_decode(text.substr(1));
  } else if (text.size() == 46 && text.starts_with("Qm")) {
    raw = base58btc_decode(text);
  } else {
    return std::unexpected(std::string("cid: parsing error: unknown multibase"));
  }
  if (!raw) return std::unexpected(std::string("cid: parsing error: invalid multibase text"));
  return from_binary(as_bytes(*raw));
}

size_t Cid::binary_size() const {
  // Version 0 is the 0x12 byte, one length byte and the digest.
  if (version == 0) return size_t(2) + digest_len;
  // Example: version 1, codec 0x71, hash 0x12 and a 32-byte digest give 1 + 1 + 1 + 1 + 32 = 36
  // bytes.
  return varint_size(version) + varint_size(codec) + varint_size(hash_code) +
         varint_size(digest_len) + digest_len;
}

void Cid::append_binary(std::string& out) const {
  if (version == 0) {
    out.push_back(char(0x12));
    out.push_back(char(digest_len));
  } else {
    append_varint(out, version);
    append_varint(out, codec);
    append_varint(out, hash_code);
    append_varint(out, digest_len);
  }
  out.append(reinterpret_cast<const char*>(digest.data()), digest_len);
}

std::string Cid::to_binary() const {
  std::string out;
  out.reserve(binary_size());
  append_binary(out);
  return out;
}

std::string Cid::to_text() const {
  std::string bin = to_binary();
  // from_text accepts base58 only in the version-0 shape, so only version 0 is written this way.
  if (version == 0) return base58btc_encode(as_bytes(bin));
  return "b" + base32_lower_encode(as_bytes(bin));
}

std::optional<Cid> compute_claimed(const Cid& claimed, ByteView bytes) {
  Digest32 d;
  // Only these two hash codes are handled; any other returns nothing instead of a Cid.
  if (claimed.hash_code == kHashSha256) {
    d = sha256(bytes);
  } else if (claimed.hash_code == kHashBlake3) {
    d = blake3_256(bytes);
  } else {
    return std::nullopt;
  }
  // The claimed codec is reused, so only the digest is recomputed from the bytes.
  return Cid::make(claimed.codec, claimed.hash_code, d);
}

}  // namespace vesk
