// Value: one generic IPLD value (null, boolean, integer, float, text, bytes, list, map,
// link). Properties, `extra` fields and anything a layout does not know are held as
// Values. Integers span [-2^64, 2^64 - 1]; maps are ordered by key, bytewise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vesk/codec/cid.h"

namespace vesk {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

inline constexpr Int128 kMinCborInt = -(Int128(1) << 64);
inline constexpr Int128 kMaxCborInt = (Int128(1) << 64) - 1;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kText, kBytes, kList, kMap, kLink };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Store(std::in_place_index<1>, b)); }
  static Value integer(Int128 i) { return Value(Store(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Store(std::in_place_index<3>, d)); }
  static Value text(std::string s) { return Value(Store(std::in_place_index<4>, std::move(s))); }
  static Value bytes(std::string b) {
    return Value(Store(std::in_place_index<5>, ByteString{std::move(b)}));
  }
  static Value list(List l) { return Value(Store(std::in_place_index<6>, std::move(l))); }
  static Value map(Map m) { return Value(Store(std::in_place_index<7>, std::move(m))); }
  static Value link(const Cid& c) { return Value(Store(std::in_place_index<8>, c)); }

  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors; REQUIRES: kind() is the accessor's kind.
  bool as_bool() const { return std::get<1>(v_); }
  Int128 as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_text() const { return std::get<4>(v_); }
  const std::string& as_bytes() const { return std::get<5>(v_).data; }
  const List& as_list() const { return std::get<6>(v_); }
  const Map& as_map() const { return std::get<7>(v_); }
  const Cid& as_link() const { return std::get<8>(v_); }

  // Same kind and same canonical encoding (floats compared by their bits).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct ByteString {
    std::string data;
  };
  using Store =
      std::variant<std::monostate, bool, Int128, double, std::string, ByteString, List, Map, Cid>;
  explicit Value(Store v) : v_(std::move(v)) {}
  Store v_;
};

const char* kind_name(Value::Kind kind);

}  // namespace vesk
