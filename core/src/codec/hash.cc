#include "vesk/codec/hash.h"

#include <openssl/evp.h>

#include <new>

#include "blake3.h"

namespace vesk {

namespace {

// One fetched algorithm for the process and one reusable context per thread: the
// one-shot call looks the algorithm up anew each time, which dominates small inputs.
struct Sha256Context {
  Sha256Context() : ctx(EVP_MD_CTX_new()) {}
  ~Sha256Context() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Digest32 sha256(ByteView data) {
  thread_local Sha256Context c;
  Digest32 out;
  unsigned int n = 0;
  if (c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &n) != 1) {
    // Only a broken crypto library gets here; the one-shot path reports nothing either.
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  }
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
