// The generic DAG-CBOR reader: any input gives one value or an error. An accepted value
// encodes (it holds no non-finite float and no out-of-range integer), its encoding reads
// back to an equal value that encodes to the same bytes, and its streamed digest is the
// digest of those bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/hash.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  CborReader r(in);
  auto v = r.read_value();
  if (!v) return fuzz::refused(v.error());
  if (auto end = r.expect_end(); !end) return fuzz::refused(end.error());

  auto enc = encode_value(*v);
  FUZZ_CHECK(enc.has_value(), "an accepted value does not encode: " + fuzz::error_text(enc));
  CborReader r2(as_bytes(*enc));
  auto v2 = r2.read_value();
  FUZZ_CHECK(v2.has_value(), "an encoding does not read back: " + fuzz::error_text(v2));
  FUZZ_CHECK(r2.at_end(), "an encoding reads back with bytes left over");
  FUZZ_CHECK(*v2 == *v, "reading an encoding gives another value");
  auto enc2 = encode_value(*v2);
  FUZZ_CHECK(enc2.has_value() && *enc2 == *enc, "encoding is not stable");

  auto digest = value_digest(*v);
  FUZZ_CHECK(digest.has_value() && *digest == blake3_256(as_bytes(*enc)),
             "streamed digest differs from the digest of the encoding");
  return 0;
}
