#include "util/clock.h"

#include <time.h>

namespace vesk {

// A failed clock read also gives 0. Example: 2 s and 500,000 ns give 2,000,000 + 500 = 2,000,500.
uint64_t now_micros() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace vesk
