/*
 * Builds the 16-byte prolly keys of the index trees; node_key and node_id_of copy the same bytes,
 * so each undoes the other.
 */
#include "index/keys.h"

#include <cstring>

#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/hash.h"

namespace vesk {
namespace {
// Keeps the first half of the 32-byte digest.
ProllyKey first16(const Digest32& d) {
  ProllyKey k;
  std::memcpy(k.bytes.data(), d.data(), 16);
  return k;
}
}  // namespace

ProllyKey node_key(const StableId& id) {
  ProllyKey k;
  k.bytes = id.bytes;
  return k;
}

StableId node_id_of(const ProllyKey& key) {
  StableId id;
  id.bytes = key.bytes;
  return id;
}

Result<ProllyKey> value_key(const Value& value) {
  VESK_TRY(d, value_digest(value));
  return first16(d);
}

ProllyKey embedding_key(const Cid& node_cid) {
  std::string bin = node_cid.to_binary();
  return first16(blake3_256(as_bytes(bin)));
}

}  // namespace vesk
