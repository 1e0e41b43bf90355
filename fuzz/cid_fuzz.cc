// Cid parsing from binary and from text, both on every input. An accepted binary form is
// the canonical one (it is exactly what the Cid writes back); an accepted text parses
// back from the Cid's own text, and is that text when it is base32 of a version-1 Cid or
// base58btc of a version-0 Cid. Failures carry an identifier-level reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vesk/codec/cid.h"

using namespace vesk;

namespace {

bool has_reason_prefix(const std::string& reason) {
  return reason.starts_with("cid: ") || reason.starts_with("multihash: ");
}

void check_cid(const Cid& c) {
  FUZZ_CHECK(c.version <= 1 && c.digest_len <= 64, "Cid fields out of range");
  std::string bin = c.to_binary();
  FUZZ_CHECK(bin.size() == c.binary_size(), "binary_size disagrees with to_binary");
  auto back = Cid::from_binary(as_bytes(bin));
  FUZZ_CHECK(back.has_value() && *back == c, "binary form does not parse back");
  auto text = Cid::from_text(c.to_text());
  FUZZ_CHECK(text.has_value() && *text == c, "text form does not parse back: " + c.to_text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto bin = Cid::from_binary(in);
  if (bin) {
    check_cid(*bin);
    FUZZ_CHECK(bin->to_binary() == as_chars(in), "accepted binary form is not canonical");
  } else {
    FUZZ_CHECK(has_reason_prefix(bin.error()), "unexpected reason: " + bin.error());
  }

  std::string_view s = as_chars(in);
  auto text = Cid::from_text(s);
  if (text) {
    check_cid(*text);
    if (text->version == 1 || s.starts_with("Qm"))
      FUZZ_CHECK(text->to_text() == s, "accepted text is not the Cid's own text");
  } else {
    FUZZ_CHECK(has_reason_prefix(text.error()), "unexpected reason: " + text.error());
  }
  return 0;
}
