#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrune::client {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

// Derived on demand from a probe window; loss is in tenths of a percent.
struct RouteStatistics {
  std::uint64_t smoothed_rtt_us = 0;
  std::uint64_t jitter_us = 0;
  std::uint64_t replies = 0;
  std::uint32_t loss = 0;
  bool down = false;
};

// The heartbeat record of one route: the last 50 probes and the smoothed round trip and
// jitter of their answers. Thread-safe: the monitor, the receive worker and status readers share it.
class ProbeWindow {
 public:
  static constexpr std::size_t kCapacity = 50;
  static constexpr auto kLossAge = std::chrono::seconds(1);
  static constexpr std::size_t kMinDecided = 8;

  explicit ProbeWindow(Instant now = SteadyClock::now()) : last_reply_(now) {}

  // A heartbeat sent on this route with packet sequence number `seq`.
  void add_probe(std::uint64_t seq, Instant sent);
  // A new session: forget every record and sample; the route counts as heard from now.
  void reset(Instant now);

  friend void record_probe_reply(ProbeWindow& w, std::uint64_t seq, Instant now);
  friend RouteStatistics route_statistics(const ProbeWindow& w, Instant now);

 private:
  struct Record {
    std::optional<std::chrono::nanoseconds> rtt;
    std::uint64_t seq = 0;
    Instant sent;
  };

  mutable std::mutex mutex_;
  std::array<Record, kCapacity> records_{};
  std::size_t head_ = 0;  // oldest
  std::size_t count_ = 0;
  Instant last_reply_;
  bool has_sample_ = false;
  double last_sample_us_ = 0;
  double smoothed_rtt_us_ = 0;
  double jitter_us_ = 0;
  std::uint64_t replies_ = 0;
};

void record_probe_reply(ProbeWindow& w, std::uint64_t seq, Instant now);
RouteStatistics route_statistics(const ProbeWindow& w, Instant now);

}  // namespace kestrune::client
