#include "client/clock.h"

#include <fmt/format.h>

#include "base/clock.h"

namespace kestrune::client {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_us() const noexcept override { return base::wall_clock_us(); }
};

// One decimal, without a trailing ".0".
std::string one_decimal(double v, std::string_view unit) {
  auto s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + std::string(unit);
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns < 0) return "0ns";
  if (ns < 1'000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return one_decimal(static_cast<double>(ns) / 1e3, "µs");
  if (ns < 1'000'000'000) return one_decimal(static_cast<double>(ns) / 1e6, "ms");
  return one_decimal(static_cast<double>(ns) / 1e9, "s");
}

std::string format_duration_or_absent(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? format_duration(*d) : std::string("absent");
}

}  // namespace kestrune::client
