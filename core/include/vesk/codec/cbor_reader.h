// Strict DAG-CBOR reading. `CborReader` reads items one at a time from a byte view and
// rejects everything that is not the one canonical form of a value: indefinite lengths,
// non-minimal heads, floats narrower than 64 bits or not finite, invalid UTF-8, tags
// other than 42, simple values other than false/true/null, duplicate map keys, nesting
// deeper than 256 arrays and maps, and bytes after the top item. Map keys need not be in
// canonical order. Every failure is a codec error; lengths are checked against the
// remaining input before anything is allocated, so no input can exhaust memory.
//
// The reader borrows the bytes: they must outlive it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"

namespace vesk {

inline constexpr int kMaxNesting = 256;

// How many elements to reserve for a list whose head claims `count`: the claim is only
// bounded by the remaining input, and nested lists would each reserve that much, so
// reservations stop at a small size and longer lists grow as they are read.
inline size_t reserve_for(uint64_t count) { return size_t(count < 1024 ? count : 1024); }

class CborReader {
 public:
  explicit CborReader(ByteView in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }
  // Fails with a decode error unless every byte has been read.
  Status expect_end() const;

  // The kind of the next item, without consuming it; fails on malformed heads.
  Result<Value::Kind> peek_kind() const;
  // Consumes a null and returns true, or returns false and consumes nothing.
  bool skip_null();

  [[nodiscard]] Result<uint64_t> read_uint();
  [[nodiscard]] Result<Int128> read_int();
  [[nodiscard]] Result<double> read_float();
  // A double that a 32-bit float holds exactly.
  [[nodiscard]] Result<float> read_float32();
  [[nodiscard]] Result<bool> read_bool();
  [[nodiscard]] Result<std::string> read_text();
  // A text without copying (checked as read_text does): the view points into the input.
  [[nodiscard]] Result<std::string_view> read_text_view();
  [[nodiscard]] Result<std::string> read_bytes();
  // A byte string without copying: the view points into the input.
  [[nodiscard]] Result<ByteView> read_bytes_view();
  [[nodiscard]] Result<Cid> read_link();
  [[nodiscard]] Result<uint64_t> read_array_len();
  [[nodiscard]] Result<uint64_t> read_map_len();
  // Any value; `depth` is the number of arrays and maps around it.
  [[nodiscard]] Result<Value> read_value(int depth = 0);

  size_t position() const { return pos_; }

 private:
  struct Head {
    uint8_t major;
    uint8_t info;
    uint64_t arg;
    size_t size;
  };
  Result<Head> peek_head() const;
  Result<Head> take_head(uint8_t expected_major, const char* expected);
  Error type_error(const Head& h, const char* expected) const;

  ByteView in_;
  size_t pos_ = 0;
};

// Reads a record (a map with text keys) field by field. `known` lists the field names
// the layout knows; for each entry `on_field(index, key)` is called with the index of
// the key in `known` (or -1 for any other key) and the key itself, and must read the
// entry's one value from `r`. A known key given twice fails with "duplicate field `key`".
// At most 64 known keys.
template <class F>
Status read_record(CborReader& r, std::initializer_list<std::string_view> known, int depth,
                   F&& on_field);

// "missing field `key`"
Error missing_field(std::string_view key);
// "duplicate field `key`"
Error duplicate_field(std::string_view key);
// "expected _kind='<expected>', got '<actual>'"
Error wrong_kind(std::string_view expected, std::string_view actual);

// Stores an unknown field into `extra` (a duplicate fails like a known key).
Status read_extra_field(CborReader& r, std::string key, Value::Map& extra, int depth);

}  // namespace vesk

#include "vesk/codec/cbor_reader_inl.h"
