/*
 * Writes a Signature as a CBOR map of algorithm name, public key bytes and signature bytes, and
 * reads one back from a reader positioned inside an enclosing record. Unlike the top-level
 * objects, there is no kind field and unknown keys are skipped rather than kept. All three known
 * keys are required.
 */
#include "vesk/objects/signature.h"

#include <optional>
#include <set>
#include <string>

#include "objects/fields.h"

namespace vesk {

void encode_signature(CborWriter& w, const Signature& s) {
  CborMap m;
  m.key("algo").text(s.algo);
  m.key("public_key").bytes(std::string_view(s.public_key));
  m.key("sig").bytes(std::string_view(s.sig));
  m.write_to(w);
}

// The keys of a signature, and their indices in that list.
enum SignatureField { kAlgo, kPublicKey, kSig };

// depth is this map's nesting level within the enclosing record; skipped unknown values are read
// one level deeper.
Result<Signature> decode_signature(CborReader& r, int depth) {
  std::optional<std::string> algo, public_key, sig;
  // Names of unknown keys passed to skip_ignored_field; the set is discarded when decoding ends.
  std::set<std::string> ignored;
  VESK_CHECK(read_record(r, {"algo", "public_key", "sig"}, depth,
                         [&](int index, std::string key) -> Status {
                           if (index < 0)
                             return skip_ignored_field(r, std::move(key), ignored, depth + 1);
                           switch (SignatureField(index)) {
                             case kAlgo: {
                               VESK_TRY(v, r.read_text());
                               algo = std::move(v);
                               return {};
                             }
                             case kPublicKey: {
                               VESK_TRY(v, r.read_bytes());
                               public_key = std::move(v);
                               return {};
                             }
                             case kSig: {
                               VESK_TRY(v, r.read_bytes());
                               sig = std::move(v);
                               return {};
                             }
                           }
                           return {};
                         }));
  // Presence is checked in key order, so a map lacking both public_key and sig reports public_key.
  if (!algo) return fail(missing_field("algo"));
  if (!public_key) return fail(missing_field("public_key"));
  if (!sig) return fail(missing_field("sig"));
  return Signature{std::move(*algo), std::move(*public_key), std::move(*sig)};
}

}  // namespace vesk
