/*
 * Reads the realtime clock and turns seconds plus nanoseconds into microseconds, giving 0 on
 * failure.
 */
#include "base/clock.h"

#include <ctime>

namespace kestrune::base {

std::uint64_t wall_clock_us() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace kestrune::base
