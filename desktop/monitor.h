#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/command_runner.h"
#include "base/profile.h"
#include "client/discovery.h"
#include "desktop/game_registry.h"
#include "desktop/metrics.h"

namespace kestrune::desktop {

// One request to the daemon over its control socket: the reply object or the error text.
using DaemonRequester = std::function<asio::awaitable<tl::expected<nlohmann::json, std::string>>(nlohmann::json)>;

struct MonitorContext {
  std::shared_ptr<const std::atomic<bool>> running;
  std::shared_ptr<const std::atomic<bool>> detection_enabled;
  std::shared_ptr<GameRegistry> games;
  std::shared_ptr<MetricsStore> metrics;
  DaemonRequester send;
  std::shared_ptr<base::CommandRunner> runner;  // ss and traceroute
  asio::any_io_executor blocking;               // where commands run
  // Injectable for tests; defaults are the steady clock and a steady timer.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// Every 500 ms: scans, raises the tunnel when a game runs, keeps the daemon's lists of game
// process ids, ports and server addresses current, and lowers the tunnel after 15 passes
// without a game. Returns when `running` turns false.
asio::awaitable<void> run_monitor(MonitorContext context);

struct GameDiscoveryOptions {
  std::string record_name{base::profile::kGamesTxtRecord};
  client::TxtLookupOptions lookup;
  std::chrono::milliseconds interval{60'000};
};

// Every `interval`, reads the games TXT record and replaces the learned game names with its
// games= list; an answer without names or a failed lookup leaves them as they are. Returns
// when `running` turns false.
asio::awaitable<void> run_game_discovery(std::shared_ptr<GameRegistry> games,
                                         std::shared_ptr<const std::atomic<bool>> running,
                                         GameDiscoveryOptions options = {});

}  // namespace kestrune::desktop
