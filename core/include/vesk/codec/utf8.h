// UTF-8 validation shared by the strict CBOR reader and by readers of environment text.
#pragma once

#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. Pure; any thread.
bool valid_utf8(std::string_view text);

}  // namespace vesk
