/*
 * Supplies the production Clock, steady_clock for instants and base::wall_clock_us for wire time
 * stamps, as one shared instance, plus a log helper for optional durations.
 */
#include "client/clock.h"


#include "base/clock.h"
#include "base/duration_text.h"

namespace kestrune::client {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_us() const noexcept override { return base::wall_clock_us(); }
};

}  // namespace

// A function-local static: built once with thread-safe initialization, so every caller shares the
// same pointer.
std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::string format_duration_or_absent(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? base::format_duration(*d) : std::string("absent");
}

}  // namespace kestrune::client
