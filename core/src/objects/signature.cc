#include "vesk/objects/signature.h"

#include <set>

#include "vesk/objects/fields.h"

namespace vesk {

void encode_signature(CborWriter& w, const Signature& s) {
  CborMap m;
  m.key("algo").text(s.algo);
  m.key("public_key").bytes(std::string_view(s.public_key));
  m.key("sig").bytes(std::string_view(s.sig));
  m.write_to(w);
}

Result<Signature> decode_signature(CborReader& r, int depth) {
  Signature s;
  bool has[3] = {};
  std::set<std::string> ignored;
  VESK_CHECK(read_record(r, {"algo", "public_key", "sig"}, depth,
                         [&](int index, std::string key) -> Status {
                           if (index < 0)
                             return skip_ignored_field(r, std::move(key), ignored, depth + 1);
                           has[index] = true;
                           auto v = index == 0 ? r.read_text() : r.read_bytes();
                           if (!v) return fail(std::move(v).error());
                           (index == 0 ? s.algo : index == 1 ? s.public_key : s.sig) =
                               std::move(*v);
                           return {};
                         }));
  static constexpr const char* kRequired[] = {"algo", "public_key", "sig"};
  for (int i = 0; i < 3; ++i)
    if (!has[i]) return fail(missing_field(kRequired[i]));
  return s;
}

}  // namespace vesk
