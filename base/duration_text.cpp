#include "base/duration_text.h"

#include <fmt/format.h>

namespace kestrune::base {

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns < 0) return "0ns";
  if (ns < 1'000) return fmt::format("{}ns", ns);
  // One decimal, without a trailing ".0".
  auto one_decimal = [](double v, std::string_view unit) {
    auto s = fmt::format("{:.1f}", v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + std::string(unit);
  };
  if (ns < 1'000'000) return one_decimal(static_cast<double>(ns) / 1e3, "µs");
  if (ns < 1'000'000'000) return one_decimal(static_cast<double>(ns) / 1e6, "ms");
  return one_decimal(static_cast<double>(ns) / 1e9, "s");
}

}  // namespace kestrune::base
