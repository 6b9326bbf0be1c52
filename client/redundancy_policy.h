#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/path_stats.h"
#include "client/redundancy_mode.h"
#include "client/route_id.h"

namespace kestrune::client {

struct PolicyDecision {
  RouteId primary = RouteId::A;
  bool duplicating = true;
  bool fec = false;
};

// Chooses the primary route, duplication and parity from the two routes' statistics. A pure
// function of its inputs, the mode and the instants it is given; the caller publishes the result.
class RedundancyPolicy {
 public:
  static constexpr auto kHold = std::chrono::seconds(3);
  static constexpr auto kHoldOff = std::chrono::seconds(2);
  static constexpr auto kSwitchHold = std::chrono::seconds(3);
  static constexpr auto kDegradationWindow = std::chrono::seconds(10);
  static constexpr double kLossThresholdPercent = 0.5;
  static constexpr std::uint64_t kJitterThresholdUs = 5000;
  static constexpr double kLossWeight = 50000.0;
  static constexpr double kJitterWeight = 4.0;
  static constexpr double kBetterRatio = 0.95;
  static constexpr double kBetterMarginUs = 4000.0;
  static constexpr std::uint64_t kMinReplies = 5;

  explicit RedundancyPolicy(RedundancyMode mode) : mode_(mode) {}

  RedundancyMode mode() const noexcept { return mode_; }
  // A handshake installed `egress`: start over with it as primary.
  PolicyDecision reset(RouteId egress);
  PolicyDecision update(const RouteStatistics& a, const RouteStatistics& b, Instant now);
  PolicyDecision current() const;

  static double score(const RouteStatistics& s) noexcept;

 private:
  mutable std::mutex mutex_;
  const RedundancyMode mode_;
  std::optional<Instant> better_since_;
  std::optional<Instant> switch_hold_until_;
  std::optional<Instant> degraded_until_;
  RouteId primary_ = RouteId::A;
  PolicyDecision published_{};
};

}  // namespace kestrune::client
