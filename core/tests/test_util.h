// Small helpers shared by the core tests.
#pragma once

#include <string>
#include <string_view>

#include "util/hex.h"
#include "vesk/codec/bytes.h"

namespace vesk::test {

// "01 71 ab" or "0171ab" -> bytes; spaces are ignored.
inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(char(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

using vesk::hex;  // util/hex.h

}  // namespace vesk::test
