#pragma once

#include <chrono>
#include <string>

namespace kestrune::base {

// "61.2s", "850ms", "1.5ms", "12µs", "0ns": the largest unit that keeps the value at or above 1,
// with one decimal unless it is zero.
std::string format_duration(std::chrono::nanoseconds d);

// "7.25s", "5.000001s", "6s", "1.5ms", "12µs": the same unit, with every digit the value has
// after the point (trailing zeros dropped), so that nothing is rounded away.
std::string format_duration_exact(std::chrono::nanoseconds d);

}  // namespace kestrune::base
