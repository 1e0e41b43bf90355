// Template part of cbor_reader.h.
#pragma once

#include <cstdint>

namespace vesk {

template <class F>
Status read_record(CborReader& r, std::initializer_list<std::string_view> known, int depth,
                   F&& on_field) {
  // The record's map counts as one level, so depth 255 is the deepest record accepted.
  if (depth + 1 > kMaxNesting) return fail(Error::decode("nesting exceeds 256 levels"));
  auto n = r.read_map_len();
  if (!n) return fail(std::move(n).error());
  // Bit j records that known key j was already read, which is why `known` holds at most 64 names.
  uint64_t seen = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.read_text();
    if (!key) return fail(std::move(key).error());
    int index = -1;
    int j = 0;
    for (std::string_view k : known) {
      if (k == *key) {
        index = j;
        break;
      }
      ++j;
    }
    if (index >= 0) {
      // Unknown keys (index -1) skip this check; `on_field` must catch their duplicates, as
      // read_extra_field does.
      if (seen & (uint64_t(1) << index)) return fail(duplicate_field(*key));
      seen |= uint64_t(1) << index;
    }
    Status s = on_field(index, std::move(*key));
    if (!s) return s;
  }
  return {};
}

}  // namespace vesk
