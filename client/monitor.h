#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "client/multipath_client.h"
#include "proto/packet.h"

namespace kestrune::client {

struct MonitorOptions {
  std::chrono::milliseconds tick{200};
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(5);
  // Without the relays' key the monitor measures and decides but never repairs the session.
  std::optional<proto::Key> relay_public;
};

// Measures both routes with heartbeats, lets the redundancy policy decide, forgets idle
// secondary sessions and repairs the session (idle egress check, failover, re-handshake).
class PathMonitor {
 public:
  static constexpr auto kPruneInterval = std::chrono::seconds(30);
  static constexpr auto kSecondaryIdle = std::chrono::seconds(300);
  static constexpr std::uint64_t kEgressCheckIntervalUs = 60'000'000;
  static constexpr std::uint64_t kEgressCheckIdleUs = 60'000'000;

  PathMonitor(std::shared_ptr<MultipathClient> client, MonitorOptions options);

  // One tick: heartbeat, policy, pruning, at most one repair.
  asio::awaitable<void> tick();
  // Ticks until cancelled; the first tick at once. Ticks missed while a handshake ran are skipped.
  asio::awaitable<void> run();

  void send_heartbeat();

 private:
  asio::awaitable<void> repair();

  std::shared_ptr<MultipathClient> client_;
  MonitorOptions options_;
  Instant last_prune_;
};

}  // namespace kestrune::client
