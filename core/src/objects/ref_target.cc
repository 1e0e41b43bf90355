#include "vesk/objects/ref_target.h"

#include <optional>
#include <set>
#include <string>

#include "objects/fields.h"

namespace vesk {

void encode_ref_target(CborWriter& w, const RefTarget& t) {
  CborMap m;
  if (const auto* n = std::get_if<RefTarget::Normal>(&t.value)) {
    m.key("kind").text("normal");
    m.key("target").link(n->target);
  } else {
    const auto& c = std::get<RefTarget::Conflicted>(t.value);
    m.key("kind").text("conflicted");
    write_links(m.key("adds"), c.adds);
    write_links(m.key("removes"), c.removes);
  }
  m.write_to(w);
}

// The keys of a ref target, and their indices in that list.
enum RefTargetField { kKind, kTarget, kAdds, kRemoves };

Result<RefTarget> decode_ref_target(CborReader& r, int depth) {
  // Which keys matter depends on "kind", which need not come first: remember where each
  // variant field starts, skip it, and read it once the variant is known. Fields of the
  // other variant are thereby ignored like unknown keys.
  std::optional<std::string> kind;
  std::optional<CborReader> at[kRemoves + 1];  // by field; kKind's stays empty
  std::set<std::string> ignored;
  VESK_CHECK(read_record(r, {"kind", "target", "adds", "removes"}, depth,
                         [&](int index, std::string key) -> Status {
                           if (index < 0)
                             return skip_ignored_field(r, std::move(key), ignored, depth + 1);
                           switch (RefTargetField(index)) {
                             case kKind: {
                               VESK_TRY(v, r.read_text());
                               kind = std::move(v);
                               return {};
                             }
                             case kTarget:
                             case kAdds:
                             case kRemoves:
                               at[index] = r;
                               return skip_value(r, depth + 1);
                           }
                           return {};
                         }));
  if (!kind) return fail(missing_field("kind"));
  if (*kind == "normal") {
    if (!at[kTarget]) return fail(missing_field("target"));
    VESK_TRY(target, at[kTarget]->read_link());
    return RefTarget::normal(target);
  }
  if (*kind == "conflicted") {
    if (!at[kAdds]) return fail(missing_field("adds"));
    if (!at[kRemoves]) return fail(missing_field("removes"));
    VESK_TRY(adds, read_links(*at[kAdds], depth + 1));
    VESK_TRY(removes, read_links(*at[kRemoves], depth + 1));
    return RefTarget::conflicted(std::move(adds), std::move(removes));
  }
  return fail(unknown_variant(*kind, {"normal", "conflicted"}));
}

}  // namespace vesk
