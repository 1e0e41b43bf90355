// Link extraction: any block gives its link list or an error. It agrees with a plain
// walk over the generic value: every link in value order (list elements in order, map
// values by key), and failure exactly when some value lies 64 or more levels deep. The
// canonical encoding of an accepted block lists the same links.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/store/walk.h"

using namespace vesk;

namespace {

// The links of `v` in value order; false when a value lies 64 or more levels deep.
bool links_of(const Value& v, int depth, std::vector<Cid>& out) {
  if (depth >= kLinkDepthCap) return false;
  switch (v.kind()) {
    case Value::Kind::kList:
      for (const Value& e : v.as_list())
        if (!links_of(e, depth + 1, out)) return false;
      break;
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.as_map())
        if (!links_of(e, depth + 1, out)) return false;
      break;
    case Value::Kind::kLink:
      out.push_back(v.as_link());
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto links = extract_links(in);
  CborReader r(in);
  auto generic = r.read_value();
  if (!generic || !r.at_end()) {
    FUZZ_CHECK(!links, "extracted links from a block the generic reader refuses");
    return 0;
  }
  std::vector<Cid> expected;
  bool ok = links_of(*generic, 0, expected);
  FUZZ_CHECK(ok == links.has_value(), "depth cap applied differently: " +
                                          fuzz::error_text(links));
  if (!links) return fuzz::refused(links.error());
  FUZZ_CHECK(*links == expected, "link list differs from the value's links");
  const Value& v = *generic;
  auto enc = encode_value(v);
  FUZZ_CHECK(enc.has_value(), "an accepted block does not encode");
  auto again = extract_links(as_bytes(*enc));
  FUZZ_CHECK(again.has_value() && *again == *links, "the canonical form lists other links");
  return 0;
}
