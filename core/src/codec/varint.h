// Unsigned varints (LEB128, as multiformats use them): seven bits per byte, low groups
// first, high bit set on every byte but the last. Reading is strict: at most 10 bytes,
// no redundant trailing zero groups, no value beyond 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk/codec/bytes.h"

namespace vesk {

void append_varint(std::string& out, uint64_t value);
size_t varint_size(uint64_t value);

// Reads one varint from the front of `in`. On success returns the value and advances
// `in` past it; on failure (truncated, longer than 10 bytes, non-minimal, overflow)
// returns nothing and leaves `in` unchanged.
std::optional<uint64_t> read_varint(ByteView& in);

}  // namespace vesk
