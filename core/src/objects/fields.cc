/*
 * Implements the out-of-line helpers of fields.h: stable id conversion, kind and variant errors,
 * the 32-bit integer reader, the nullable and list readers built on its templates, skipping of
 * ignored keys, and the writers for links, property maps and extra entries. Readers fail through
 * Result or Status. Of the writers, only write_extra reports a problem, and it does so by
 * recording an error on the CborWriter rather than by returning one.
 */
#include "objects/fields.h"

namespace vesk {

Result<StableId> stable_id_field(std::string_view bytes) {
  auto id = StableId::from_bytes(as_bytes(bytes));
  // The message from StableId::from_bytes is carried into the decode error unchanged.
  if (!id) return fail(Error::decode(std::move(id).error()));
  return *id;
}

Status check_kind(std::string_view actual, std::string_view expected) {
  if (actual != expected) return fail(wrong_kind(expected, actual));
  return {};
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string msg = "unknown variant `" + std::string(got) + "`, expected ";
  // Only a count of exactly two uses "or". Any other count, one included, uses "one of";
  // parse_dtype's four names give "expected one of `f16`, `f32`, `f64`, `i8`".
  if (expected.size() == 2) {
    msg += "`" + std::string(*expected.begin()) + "` or `" +
           std::string(*(expected.begin() + 1)) + "`";
  } else {
    msg += "one of ";
    bool first = true;
    for (std::string_view e : expected) {
      if (!first) msg += ", ";
      msg += "`" + std::string(e) + "`";
      first = false;
    }
  }
  return Error::decode(std::move(msg));
}

Result<uint32_t> read_u32(CborReader& r) {
  VESK_TRY(v, r.read_uint());
  // For example, 4294967296 fails, while 4294967295 passes.
  if (v > UINT32_MAX)
    return fail(Error::decode("invalid value: integer `" + std::to_string(v) + "`, expected u32"));
  return uint32_t(v);
}

Status read_uint_into(CborReader& r, uint64_t& dst) { return assign_read(dst, r.read_uint()); }

Status read_nullable_text_into(CborReader& r, std::optional<std::string>& dst) {
  return read_nullable_into(r, dst, [](CborReader& rr) { return rr.read_text(); });
}

Status read_nullable_bytes_into(CborReader& r, std::optional<std::string>& dst) {
  return read_nullable_into(r, dst, [](CborReader& rr) { return rr.read_bytes(); });
}

Status read_nullable_link_into(CborReader& r, std::optional<Cid>& dst) {
  return read_nullable_into(r, dst, [](CborReader& rr) { return rr.read_link(); });
}

Result<std::vector<Cid>> read_links(CborReader& r, int depth) {
  return read_list<Cid>(r, depth, [](CborReader& rr, int) { return rr.read_link(); });
}

Result<Value::Map> read_props(CborReader& r, int depth) {
  return read_text_map<Value::Map>(r, depth,
                                   [](CborReader& rr, int d) { return rr.read_value(d); });
}

Status skip_value(CborReader& r, int depth) {
  // read_value still enforces the nesting limit through `depth` while it discards the item.
  auto v = r.read_value(depth);
  if (!v) return fail(std::move(v).error());
  return {};
}

Status skip_ignored_field(CborReader& r, std::string key, std::set<std::string>& seen,
                          int depth) {
  // The value is skipped first, so an unreadable value reports its own error before any duplicate
  // check.
  VESK_CHECK(skip_value(r, depth));
  // `seen` holds only the ignored keys; known keys are left to read_record.
  if (!seen.insert(key).second) return fail(duplicate_field(key));
  return {};
}

void write_links(CborWriter& w, const std::vector<Cid>& links) {
  // The array head carries the count, followed by each link in vector order.
  w.array(links.size());
  for (const Cid& c : links) w.link(c);
}

void write_props(CborWriter& w, const Value::Map& props) {
  CborMap m;
  for (const auto& [k, v] : props) m.key(k).value(v);
  m.write_to(w);
}

void write_extra(CborMap& m, CborWriter& out, const Value::Map& extra,
                 std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : extra) {
    bool clash = false;
    // Every known name is compared, so "_kind" is rejected for top-level layouts.
    for (std::string_view name : known) clash = clash || name == k;
    if (clash) {
      // Only the clashing entry is left out; the remaining entries are still added.
      out.set_error("extra field `" + k + "` repeats a field of the layout");
      continue;
    }
    m.key(k).value(v);
  }
}

}  // namespace vesk
