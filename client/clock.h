#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::client {

// The two time sources of the tunnel: monotonic instants for round trips and timers, and the
// wall clock (microseconds since the UNIX epoch) for wire time stamps. Behind an interface so
// handshake and monitor logic can be driven by a test's hand.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const noexcept = 0;
  virtual std::uint64_t wall_us() const noexcept = 0;
};

std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to; both readings move together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t wall_start_us = 1'700'000'000'000'000ULL) : wall_us_(wall_start_us) {}
  Instant now() const noexcept override { return Instant(std::chrono::nanoseconds(steady_ns_.load())); }
  std::uint64_t wall_us() const noexcept override { return wall_us_.load(); }
  void advance(std::chrono::nanoseconds d) noexcept {
    steady_ns_ += d.count();
    wall_us_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  void set_wall_us(std::uint64_t us) noexcept { wall_us_ = us; }

 private:
  std::atomic<std::int64_t> steady_ns_{1'000'000'000};
  std::atomic<std::uint64_t> wall_us_;
};

// A round trip for log lines (base::format_duration), or "absent".
std::string format_duration_or_absent(const std::optional<std::chrono::nanoseconds>& d);

}  // namespace kestrune::client
