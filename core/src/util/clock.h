// The system clock as the stored objects record it.
#pragma once

#include <cstdint>

namespace vesk {

// Whole seconds since the Unix epoch x 1,000,000 + sub-second nanoseconds / 1,000
// (rounded down); 0 when the clock reads before the epoch.
uint64_t now_micros();

}  // namespace vesk
