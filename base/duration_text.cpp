/*
 * Renders durations as short text, either rounded to one decimal in the largest fitting unit or
 * exact with all significant fractional digits.
 */
#include "base/duration_text.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::base {

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Negative durations print as "0ns".
  if (ns < 0) return "0ns";
  if (ns < 1'000) return fmt::format("{}ns", ns);
  // One decimal, without a trailing ".0".
  auto one_decimal = [](double v, std::string_view unit) {
    auto s = fmt::format("{:.1f}", v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + std::string(unit);
  };
  if (ns < 1'000'000) return one_decimal(static_cast<double>(ns) / 1e3, "µs");
  // 1'500'000 ns is below one second, so it becomes 1.5 and then "1.5ms".
  if (ns < 1'000'000'000) return one_decimal(static_cast<double>(ns) / 1e6, "ms");
  return one_decimal(static_cast<double>(ns) / 1e9, "s");
}

std::string format_duration_exact(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns <= 0) return "0ns";
  struct Unit {
    std::int64_t ns;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& u : kUnits) {
    // The units run from largest to smallest, so the first one not larger than the value is used.
    if (ns < u.ns) continue;
    std::string text = fmt::format("{}", ns / u.ns);
    if (const auto fraction = ns % u.ns; fraction != 0) {
      // For 5'000'001'000 ns the fraction 1000 pads to "000001000" and trims to "000001", giving
      // "5.000001s".
      auto digits = fmt::format("{:0{}}", fraction, u.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text + std::string(u.name);
  }
  return "0ns";
}

}  // namespace kestrune::base
