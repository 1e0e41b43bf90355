#include "codec/hash.h"

#include <openssl/sha.h>

#include <new>

#include "blake3.h"

namespace vesk {

Digest32 sha256(ByteView data) {
  Digest32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Digest32 blake3_256(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Digest32 blake3_keyed(const std::array<uint8_t, 32>& key, ByteView data) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : state_(new State) { blake3_hasher_init(&state_->h); }
Blake3::~Blake3() { delete state_; }
void Blake3::update(const uint8_t* data, size_t n) { blake3_hasher_update(&state_->h, data, n); }
Digest32 Blake3::finalize() const {
  Digest32 out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

}  // namespace vesk
