/*
 * Decodes canonical CBOR from an input buffer at position `pos_`. Every read starts with
 * peek_head, which parses and checks the next item's head without moving. The typed readers then
 * check the major type. The scalar readers advance `pos_` only after all their checks pass.
 * Indefinite lengths, non-minimal heads, floats narrower than 64 bits and non-finite floats are
 * refused, so each value has one encoding. read_value builds a Value tree recursively under a
 * nesting limit. The text and byte views point into the input and live only as long as it does.
 */
#include "vesk/codec/cbor_reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "vesk/codec/utf8.h"

namespace vesk {
namespace {

// Names the item kind for type_error messages. In major 7 the additional-information value
// separates booleans (20, 21), null (22) and 64-bit floats (27).
const char* major_name(uint8_t major, uint8_t info) {
  switch (major) {
    case 0: return "unsigned integer";
    case 1: return "negative integer";
    case 2: return "bytes";
    case 3: return "string";
    case 4: return "sequence";
    case 5: return "map";
    case 6: return "tag";
    default:
      if (info == 20 || info == 21) return "boolean";
      if (info == 22) return "null";
      if (info == 27) return "floating point";
      return "simple value";
  }
}

}  // namespace

// Error builders shared by the typed decoders; missing_field("id") gives the decode error "missing
// field `id`".
Error missing_field(std::string_view key) {
  return Error::decode("missing field `" + std::string(key) + "`");
}
Error duplicate_field(std::string_view key) {
  return Error::decode("duplicate field `" + std::string(key) + "`");
}
Error wrong_kind(std::string_view expected, std::string_view actual) {
  return Error::decode("expected _kind='" + std::string(expected) + "', got '" +
                       std::string(actual) + "'");
}

// Called after the top-level item to refuse any bytes left over.
Status CborReader::expect_end() const {
  if (!at_end()) return fail(Error::decode("trailing bytes after the item"));
  return {};
}

// Parses the head at pos_ without consuming it. For info below 24, arg is the info value itself.
// Otherwise arg is the 1, 2, 4 or 8 big-endian bytes after the first byte (info 24 to 27). size
// counts the first byte plus those.
Result<CborReader::Head> CborReader::peek_head() const {
  if (pos_ >= in_.size()) return fail(Error::decode("unexpected end of input"));
  uint8_t b = in_[pos_];
  Head h{uint8_t(b >> 5), uint8_t(b & 31), 0, 1};
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  if (h.info == 31) return fail(Error::decode("indefinite-length items are not allowed"));
  if (h.info > 27) return fail(Error::decode("reserved additional information value"));
  // n = 1 << (info - 24): info 25 gives 2 bytes and info 27 gives 8.
  size_t n = size_t(1) << (h.info - 24);
  // pos_ < in_.size() was checked above, so this subtraction cannot wrap.
  if (in_.size() - pos_ - 1 < n) return fail(Error::decode("unexpected end of input"));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + 1 + i];
  h.arg = v;
  h.size = 1 + n;
  // In major 7 only info 27, a 64-bit float, gets past here. One-byte simple values and half or
  // single floats are refused, so each float has a single encoding.
  if (h.major == 7) {
    if (h.info == 24) return fail(Error::decode("unsupported simple value"));
    if (h.info != 27) return fail(Error::non_canonical("floats must be 64-bit"));
    return h;
  }
  // A head is minimal only when no shorter form could hold its value: one extra byte needs at
  // least 24, two bytes at least 256, four at least 65536, eight at least 2^32. For example, 0x19
  // 0x00 0xff (255 in two bytes) fails because 255 < 256.
  uint64_t min = h.info == 24 ? 24 : (uint64_t(1) << (8 * (n / 2)));
  if (h.info == 24 ? v < 24 : v < min)
    return fail(Error::non_canonical("integer head is not minimal"));
  return h;
}

Error CborReader::type_error(const Head& h, const char* expected) const {
  return Error::decode(std::string("invalid type: ") + major_name(h.major, h.info) +
                       ", expected " + expected);
}

// Consumes the head only when its major type matches; otherwise pos_ is unchanged and the error
// names the kind found.
Result<CborReader::Head> CborReader::take_head(uint8_t expected_major, const char* expected) {
  VESK_TRY(h, peek_head());
  if (h.major != expected_major) return fail(type_error(h, expected));
  pos_ += h.size;
  return h;
}

// Maps the next head to the kind read_value dispatches on, consuming nothing. Simple values other
// than booleans and null are refused.
Result<Value::Kind> CborReader::peek_kind() const {
  VESK_TRY(h, peek_head());
  switch (h.major) {
    case 0:
    case 1: return Value::Kind::kInt;
    case 2: return Value::Kind::kBytes;
    case 3: return Value::Kind::kText;
    case 4: return Value::Kind::kList;
    case 5: return Value::Kind::kMap;
    case 6: return Value::Kind::kLink;
    default:
      if (h.info == 20 || h.info == 21) return Value::Kind::kBool;
      if (h.info == 22) return Value::Kind::kNull;
      if (h.info == 27) return Value::Kind::kFloat;
      return fail(Error::decode("unsupported simple value"));
  }
}

// 0xf6 is the one-byte encoding of null. It is consumed only when present, and the result says
// whether it was.
bool CborReader::skip_null() {
  if (pos_ < in_.size() && in_[pos_] == 0xf6) {
    ++pos_;
    return true;
  }
  return false;
}

Result<uint64_t> CborReader::read_uint() {
  VESK_TRY(h, take_head(0, "u64"));
  return h.arg;
}

// A negative integer encodes -1 - arg, so Int128 is needed: arg 2^64-1 gives -2^64, below the
// int64 range.
Result<Int128> CborReader::read_int() {
  VESK_TRY(h, peek_head());
  if (h.major != 0 && h.major != 1) return fail(type_error(h, "integer"));
  pos_ += h.size;
  return h.major == 0 ? Int128(h.arg) : Int128(-1) - Int128(h.arg);
}

Result<double> CborReader::read_float() {
  VESK_TRY(h, peek_head());
  if (h.major != 7 || h.info != 27) return fail(type_error(h, "f64"));
  // The 8-byte argument holds the IEEE bits. NaN and infinities are refused before pos_ moves.
  double d = std::bit_cast<double>(h.arg);
  if (!std::isfinite(d)) return fail(Error::decode("floats must be finite"));
  pos_ += h.size;
  return d;
}

Result<float> CborReader::read_float32() {
  VESK_TRY(d, read_float());
  // Accepts only doubles that convert to float exactly. 0.5 passes; 0.1 fails because float(0.1)
  // widened back differs from the double 0.1.
  if (std::fabs(d) > double(std::numeric_limits<float>::max()))
    return fail(Error::decode("Float value out of range for f32"));
  float f = float(d);
  if (double(f) != d)
    return fail(Error::decode(
        "Float value has more precision than f32 can represent, loss of precision"));
  return f;
}

Result<bool> CborReader::read_bool() {
  VESK_TRY(h, peek_head());
  if (h.major != 7 || (h.info != 20 && h.info != 21)) return fail(type_error(h, "a boolean"));
  pos_ += h.size;
  return h.info == 21;
}

Result<std::string> CborReader::read_text() {
  VESK_TRY(view, read_text_view());
  return std::string(view);
}

Result<std::string_view> CborReader::read_text_view() {
  VESK_TRY(h, peek_head());
  if (h.major != 3) return fail(type_error(h, "a string"));
  // peek_head has already confirmed h.size bytes, so in_.size() - pos_ - h.size cannot wrap; the
  // payload must fit in what is left.
  if (in_.size() - pos_ - h.size < h.arg) return fail(Error::decode("unexpected end of input"));
  const char* p = reinterpret_cast<const char*>(in_.data() + pos_ + h.size);
  const std::string_view text(p, size_t(h.arg));
  if (!valid_utf8(text)) return fail(Error::decode("invalid UTF-8 in text"));
  pos_ += h.size + size_t(h.arg);
  return text;
}

Result<std::string> CborReader::read_bytes() {
  VESK_TRY(view, read_bytes_view());
  return std::string(as_chars(view));
}

Result<ByteView> CborReader::read_bytes_view() {
  VESK_TRY(h, peek_head());
  if (h.major != 2) return fail(type_error(h, "bytes"));
  if (in_.size() - pos_ - h.size < h.arg) return fail(Error::decode("unexpected end of input"));
  const uint8_t* p = in_.data() + pos_ + h.size;
  pos_ += h.size + size_t(h.arg);
  return ByteView(p, size_t(h.arg));
}

// A link is tag 42 over a byte string: a zero byte followed by the binary Cid. Any failure
// restores pos_ to before the tag.
Result<Cid> CborReader::read_link() {
  VESK_TRY(h, peek_head());
  if (h.major != 6) return fail(type_error(h, "a link"));
  if (h.arg != 42) return fail(Error::decode("invalid type: tag " + std::to_string(h.arg) + ", expected a link"));
  size_t save = pos_;
  pos_ += h.size;
  auto inner = peek_head();
  if (!inner || inner->major != 2) {
    pos_ = save;
    return fail(Error::decode("Invalid CID"));
  }
  auto raw = read_bytes_view();
  if (!raw) {
    pos_ = save;
    return fail(std::move(raw).error());
  }
  // The string needs at least the zero byte and one Cid byte.
  if (raw->size() < 2 || (*raw)[0] != 0) {
    pos_ = save;
    return fail(Error::decode("Invalid CID"));
  }
  auto cid = Cid::from_binary(raw->subspan(1));
  if (!cid) {
    pos_ = save;
    return fail(Error::decode("Failed to deserialize CID: " + cid.error()));
  }
  return *cid;
}

Result<uint64_t> CborReader::read_array_len() {
  VESK_TRY(h, take_head(4, "a sequence"));
  // Every element takes at least one byte: a longer count cannot be honest.
  if (h.arg > in_.size() - pos_) return fail(Error::decode("unexpected end of input"));
  return h.arg;
}

Result<uint64_t> CborReader::read_map_len() {
  VESK_TRY(h, take_head(5, "a map"));
  // Each entry needs a key and a value, at least two bytes, so a count above half of what remains
  // is refused. With 3 bytes left, a map head claiming 2 entries fails.
  if (h.arg > (in_.size() - pos_) / 2) return fail(Error::decode("unexpected end of input"));
  return h.arg;
}

// Decodes one item of any kind into a Value. depth counts enclosing lists and maps, and each
// container checks it against kMaxNesting before reading its length.
Result<Value> CborReader::read_value(int depth) {
  VESK_TRY(kind, peek_kind());
  switch (kind) {
    case Value::Kind::kNull:
      // Null is the single byte 0xf6, so stepping one byte consumes it.
      ++pos_;
      return Value::null();
    case Value::Kind::kBool: {
      VESK_TRY(b, read_bool());
      return Value::boolean(b);
    }
    case Value::Kind::kInt: {
      VESK_TRY(i, read_int());
      return Value::integer(i);
    }
    case Value::Kind::kFloat: {
      VESK_TRY(d, read_float());
      return Value::floating(d);
    }
    case Value::Kind::kText: {
      VESK_TRY(s, read_text());
      return Value::text(std::move(s));
    }
    case Value::Kind::kBytes: {
      VESK_TRY(s, read_bytes());
      return Value::bytes(std::move(s));
    }
    case Value::Kind::kLink: {
      VESK_TRY(c, read_link());
      return Value::link(c);
    }
    case Value::Kind::kList: {
      if (depth + 1 > kMaxNesting) return fail(Error::decode("nesting exceeds 256 levels"));
      VESK_TRY(n, read_array_len());
      Value::List items;
      items.reserve(reserve_for(n));
      for (uint64_t i = 0; i < n; ++i) {
        VESK_TRY(item, read_value(depth + 1));
        items.push_back(std::move(item));
      }
      return Value::list(std::move(items));
    }
    case Value::Kind::kMap: {
      if (depth + 1 > kMaxNesting) return fail(Error::decode("nesting exceeds 256 levels"));
      VESK_TRY(n, read_map_len());
      Value::Map entries;
      for (uint64_t i = 0; i < n; ++i) {
        // Map keys must be text. A repeated key fails instead of overwriting the earlier value.
        VESK_TRY(key, read_text());
        VESK_TRY(item, read_value(depth + 1));
        if (!entries.emplace(std::move(key), std::move(item)).second)
          return fail(Error::decode("Duplicate map key"));
      }
      return Value::map(std::move(entries));
    }
  }
  return fail(Error::decode("unsupported item"));
}

// Reads one unrecognised field's value into `extra` under `key`, at the caller's depth. A key
// already in `extra` gives duplicate_field.
Status read_extra_field(CborReader& r, std::string key, Value::Map& extra, int depth) {
  VESK_TRY(v, r.read_value(depth));
  if (!extra.emplace(key, std::move(v)).second) return fail(duplicate_field(key));
  return {};
}

}  // namespace vesk
