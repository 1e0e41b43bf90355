/*
 * Defines structural equality and human-readable kind names for Value.
 */
#include "vesk/codec/value.h"

#include <bit>

namespace vesk {

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kFloat:
      // Floats compare by bit pattern: a NaN equals a NaN with the same bits, while 0.0 and -0.0
      // differ.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case Value::Kind::kText: return a.as_text() == b.as_text();
    case Value::Kind::kBytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::kList: return a.as_list() == b.as_list();
    case Value::Kind::kMap: return a.as_map() == b.as_map();
    case Value::Kind::kLink: return a.as_link() == b.as_link();
  }
  return false;
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kInt: return "integer";
    case Value::Kind::kFloat: return "float";
    case Value::Kind::kText: return "string";
    case Value::Kind::kBytes: return "bytes";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kLink: return "link";
  }
  // A kind value outside the enumerators gets this generic name.
  return "value";
}

}  // namespace vesk
