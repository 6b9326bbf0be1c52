#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  std::shared_ptr<base::CommandRunner> runner;  // traceroute, and ss where the kernel's tables cannot be read
  asio::any_io_executor blocking;               // where commands run
  std::filesystem::path proc_root = "/proc";    // the game's descriptors and the UDP tables
  // Injectable for tests; defaults are the steady clock and a steady timer.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// One UDP socket of a game process, in the form `ss -u -a -p -n` prints it.
struct GameSocket {
  std::uint16_t local_port = 0;
  std::string peer;  // the peer field as printed, "address:port" or "*:*"

  friend bool operator==(const GameSocket&, const GameSocket&) = default;
};
// The sockets of one process in `ss -u -a -p -n` output.
std::vector<GameSocket> sockets_of_pid(std::string_view ss_output, std::uint32_t pid);
// The peer's IPv4 address when it can be a game server (not 0.0.0.0, not loopback).
std::optional<std::string> server_address_of_peer(std::string_view peer);

// The daemon side of the monitor loop, one pass at a time (tests drive it with a fake clock).
class Monitor {
 public:
  explicit Monitor(MonitorContext context);

  // One iteration without its closing sleep; false once the loop must end.
  asio::awaitable<bool> pass();

  bool raised() const noexcept { return raised_; }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) { return ctx_.sleep(duration); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  asio::awaitable<bool> clear_steering();
  asio::awaitable<void> raise();
  asio::awaitable<std::string> run_ss();
  asio::awaitable<void> sync_ports_and_servers(const std::vector<GameRecord>& games, TimePoint now);
  void measure_server(const std::string& id, const std::string& server);

  MonitorContext ctx_;
  bool raised_ = false;
  bool cleared_ = true;
  unsigned empty_passes_ = 0;
  std::set<std::uint16_t> sent_ports_;
  TimePoint last_port_sync_;
  struct Server {
    std::string game;
    TimePoint last_seen;
  };
  std::map<std::string, Server> servers_;  // by address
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
