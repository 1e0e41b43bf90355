// Signature record: data that may be attached to a commit or an operation, nested
// without "_kind". The system never creates one and performs no verification; the
// errors a verifier would report are the signature kind of the core error
// (Error::sign(SignCode, detail) and Error::key_revoked in codec/error.h).
//
// Encoding and decoding are pure functions, safe from any thread.
#pragma once

#include <string>

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/error.h"

namespace vesk {

struct Signature {
  std::string algo;        // names the signature algorithm
  std::string public_key;  // bytes
  std::string sig;         // bytes

  friend bool operator==(const Signature&, const Signature&) = default;
};

// Writes the map {"sig", "algo", "public_key"} to `w`.
void encode_signature(CborWriter& w, const Signature& s);

// Reads one signature map; all three keys are required, other keys are ignored.
// `depth` counts the arrays and maps around the record's own map.
[[nodiscard]] Result<Signature> decode_signature(CborReader& r, int depth);

}  // namespace vesk
