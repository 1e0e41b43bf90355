/*
 * Builds keys from exactly kKeySize bytes and renders them as hex text.
 */
#include "vesk/prolly/key.h"

#include "util/hex.h"

namespace vesk::prolly {

Result<ProllyKey> ProllyKey::from_bytes(ByteView b) {
  if (b.size() != kKeySize)
    return fail(Error::decode("invalid length " + std::to_string(b.size()) + ", expected " +
                              std::to_string(kKeySize)));
  ProllyKey k;
  std::memcpy(k.bytes.data(), b.data(), kKeySize);
  return k;
}

std::string ProllyKey::to_text() const {
  std::string out = "ProllyKey(";
  // Room for the 10-character prefix, two hex digits per byte and the closing parenthesis.
  out.reserve(10 + 2 * kKeySize + 1);
  for (uint8_t byte : bytes) append_hex(out, byte);
  out.push_back(')');
  return out;
}

}  // namespace vesk::prolly
