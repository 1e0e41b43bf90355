/*
 * Encodes canonical CBOR either into a string or into a hasher (BLAKE3 in value_digest), so a
 * digest needs no buffer. Every byte passes through `append`, which picks the sink. Heads use the
 * shortest form and floats are always 64 bits. Map entries are encoded into a CborMap's own buffer
 * and sorted before output. Errors are recorded rather than returned, and writing goes on.
 * status(), checked by encode_value, value_digest and finish_encoding, turns a recorded error into
 * an encode error.
 */
#include "vesk/codec/cbor_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vesk {

// The single sink: appends to the string when there is one, otherwise feeds the same bytes to the
// hasher.
void CborWriter::append(const uint8_t* p, size_t n) {
  if (out_) {
    out_->append(reinterpret_cast<const char*>(p), n);
  } else {
    hasher_->update(p, n);
  }
}

// Writes the shortest head for arg, the form CborReader::peek_head accepts: 300 in major 0 becomes
// 0x19 0x01 0x2c, three bytes.
void CborWriter::head(uint8_t major, uint64_t arg) {
  uint8_t buf[9];
  size_t n;
  uint8_t m = uint8_t(major << 5);
  if (arg < 24) {
    buf[0] = uint8_t(m | arg);
    n = 1;
  } else if (arg <= 0xff) {
    buf[0] = m | 24;
    buf[1] = uint8_t(arg);
    n = 2;
  } else if (arg <= 0xffff) {
    buf[0] = m | 25;
    buf[1] = uint8_t(arg >> 8);
    buf[2] = uint8_t(arg);
    n = 3;
  } else if (arg <= 0xffffffffULL) {
    buf[0] = m | 26;
    for (int i = 0; i < 4; ++i) buf[1 + i] = uint8_t(arg >> (24 - 8 * i));
    n = 5;
  } else {
    buf[0] = m | 27;
    for (int i = 0; i < 8; ++i) buf[1 + i] = uint8_t(arg >> (56 - 8 * i));
    n = 9;
  }
  append(buf, n);
}

// An out-of-range value records the error and writes a null in its place. The output keeps one
// item per slot, so later writes stay aligned, and status() then fails.
void CborWriter::integer(Int128 v) {
  if (v < kMinCborInt || v > kMaxCborInt) {
    set_error(kIntegerRangeMessage);
    put(0xf6);
    return;
  }
  if (v >= 0) {
    head(0, uint64_t(v));
  } else {
    // -10 is written as major 1 with arg 9.
    head(1, uint64_t(-1 - v));
  }
}

void CborWriter::float64(double v) {
  // A non-finite value is recorded as an error, but its bits are still written.
  if (!std::isfinite(v)) set_error(kNonFiniteFloatMessage);
  uint64_t bits = std::bit_cast<uint64_t>(v);
  uint8_t buf[9];
  // 0xfb is major 7, info 27: always the 9-byte double form.
  buf[0] = 0xfb;
  for (int i = 0; i < 8; ++i) buf[1 + i] = uint8_t(bits >> (56 - 8 * i));
  append(buf, 9);
}

void CborWriter::text(std::string_view s) {
  head(3, s.size());
  append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void CborWriter::bytes(ByteView b) {
  head(2, b.size());
  append(b.data(), b.size());
}

// Writes tag 42 and then a byte string of a zero byte plus the binary Cid, as
// CborReader::read_link expects; n counts the zero byte.
void CborWriter::link(const Cid& cid) {
  head(6, 42);
  size_t n = cid.binary_size() + 1;
  head(2, n);
  if (out_) {
    out_->push_back('\0');
    cid.append_binary(*out_);
    return;
  }
  // In hash mode the bytes are gathered on the stack and hashed with one append.
  uint8_t buf[1 + 4 * 10 + 64];
  buf[0] = 0;
  std::string bin = cid.to_binary();
  std::copy(bin.begin(), bin.end(), buf + 1);
  append(buf, n);
}

void CborWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: null(); break;
    case Value::Kind::kBool: boolean(v.as_bool()); break;
    case Value::Kind::kInt: integer(v.as_int()); break;
    case Value::Kind::kFloat: float64(v.as_float()); break;
    case Value::Kind::kText: text(v.as_text()); break;
    case Value::Kind::kBytes: bytes(std::string_view(v.as_bytes())); break;
    case Value::Kind::kList:
      array(v.as_list().size());
      for (const auto& e : v.as_list()) value(e);
      break;
    case Value::Kind::kMap: {
      // Entries go through CborMap, so they come out sorted by encoded key whatever the Value
      // map's own order.
      CborMap m;
      for (const auto& [k, e] : v.as_map()) m.key(k).value(e);
      m.write_to(*this);
      break;
    }
    case Value::Kind::kLink: link(v.as_link()); break;
  }
}

Status CborWriter::status() const {
  if (error_) return fail(Error::encode(*error_));
  return {};
}

// Records where each entry starts in the map's buffer. The caller writes the value through the
// returned writer, so an entry runs up to the next start.
CborWriter& CborMap::key(std::string_view key) {
  starts_.push_back(buffer_.size());
  writer_.text(key);
  return writer_;
}

void CborMap::write_to(CborWriter& out) {
  // Errors raised while encoding entries carry over to the outer writer.
  if (writer_.error_) out.set_error(*writer_.error_);
  size_t n = starts_.size();
  std::vector<std::string_view> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t end = i + 1 < n ? starts_[i + 1] : buffer_.size();
    entries.emplace_back(buffer_.data() + starts_[i], end - starts_[i]);
  }
  // Encoded keys carry their length in the head, so comparing whole entries orders
  // them by encoded key: shorter keys first, then bytewise.
  std::sort(entries.begin(), entries.end());
  out.head(5, n);
  for (auto e : entries) out.raw(as_bytes(e));
}

Result<std::string> encode_value(const Value& v) {
  std::string out;
  CborWriter w(out);
  w.value(v);
  VESK_CHECK(w.status());
  return out;
}

// Feeds the hasher the same bytes encode_value would produce, without building them.
Result<Digest32> value_digest(const Value& v) {
  Blake3 hasher;
  CborWriter w(hasher);
  w.value(v);
  VESK_CHECK(w.status());
  return hasher.finalize();
}

// Status is checked first, so an encoding with a recorded error and its null placeholders never
// gets a Cid.
Result<Encoded> finish_encoding(const CborWriter& w, std::string bytes) {
  VESK_CHECK(w.status());
  Cid cid = Cid::of_block(as_bytes(bytes));
  return Encoded{Bytes(std::move(bytes)), cid};
}

}  // namespace vesk
