#include "base/duration_text.h"

#include <fmt/format.h>

namespace kestrune::base {

std::string format_duration(std::chrono::nanoseconds d) {
  const long long ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    long long size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  for (const auto& u : kUnits) {
    if (ns < u.size) continue;
    // Round to three decimals of the unit, then drop trailing zeros.
    const long long milli_units = (ns * 1000 + u.size / 2) / u.size;
    std::string text = fmt::format("{}.{:03}", milli_units / 1000, milli_units % 1000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + u.name;
  }
  return fmt::format("{}ns", ns);
}

}  // namespace kestrune::base
