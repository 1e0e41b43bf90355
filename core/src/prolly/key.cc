#include "vesk/prolly/key.h"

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ProllyKey(";
  out.reserve(10 + 2 * kKeySize + 1);
  for (uint8_t byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  out.push_back(')');
  return out;
}

}  // namespace vesk::prolly
