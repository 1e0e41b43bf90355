// StableId parsing. Any text gives an id or the "stable id: not a valid uuid: " error;
// an accepted text holds exactly the id's 32 hexadecimal digits (either case) inside one
// of the four spellings, and the id's own text parses back to it. Reading 16 bytes
// succeeds exactly for 16-byte input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vesk/codec/stable_id.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto id = StableId::parse(s);
  if (!id) {
    FUZZ_CHECK(id.error().starts_with("stable id: not a valid uuid: "),
               "unexpected error: " + id.error());
  } else {
    std::string text = id->to_text();
    FUZZ_CHECK(text.size() == 36, "canonical text is not 36 characters");
    auto back = StableId::parse(text);
    FUZZ_CHECK(back.has_value() && *back == *id, "canonical text does not parse back");

    std::string_view body = s;
    if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
    else if (body.starts_with("{") && body.ends_with("}")) body = body.substr(1, body.size() - 2);
    std::string digits;
    for (char c : body) {
      if (c != '-') digits.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string want;
    for (char c : text) {
      if (c != '-') want.push_back(c);
    }
    FUZZ_CHECK(digits == want, "parsed id does not hold the input's digits");
    FUZZ_CHECK(body.size() == 32 || body.size() == 36, "accepted a body of another length");
    for (size_t i = 0; i < body.size(); ++i) {
      bool group_break = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
      FUZZ_CHECK((body[i] == '-') == group_break, "hyphen out of place accepted");
    }
  }

  auto raw = StableId::from_bytes(ByteView(data, size));
  FUZZ_CHECK(raw.has_value() == (size == 16), "from_bytes accepts a wrong length");
  return 0;
}
