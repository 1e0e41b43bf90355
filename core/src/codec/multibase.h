// The two multibase alphabets identifiers are shown in: base32 (RFC 4648, lower case,
// no padding) and base58btc. Encoders never fail; decoders return nothing on any
// character outside the alphabet or on non-zero padding bits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/codec/bytes.h"

namespace vesk {

std::string base32_lower_encode(ByteView data);
std::optional<std::string> base32_lower_decode(std::string_view text);
std::string base58btc_encode(ByteView data);
std::optional<std::string> base58btc_decode(std::string_view text);

}  // namespace vesk
