#pragma once

#include <cstdint>

namespace kestrune::base {

// Microseconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t wall_clock_us() noexcept;

}  // namespace kestrune::base
