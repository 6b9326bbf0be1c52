#pragma once

// The control socket's records and their JSON form, shared by the daemon, the desktop and the
// terminal command. Links only base and the JSON library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

namespace kestrune::control {

struct IpcRequest {
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct SetDns {
    bool enabled = false;
    friend bool operator==(const SetDns&, const SetDns&) = default;
  };
  struct SetOptimization {
    bool enabled = false;
    friend bool operator==(const SetOptimization&, const SetOptimization&) = default;
  };
  struct SyncRoutes {
    std::vector<asio::ip::address_v4> ips;
    friend bool operator==(const SyncRoutes&, const SyncRoutes&) = default;
  };
  struct SyncGamePorts {
    std::vector<std::uint16_t> ports;
    friend bool operator==(const SyncGamePorts&, const SyncGamePorts&) = default;
  };
  struct SyncGamePids {
    std::vector<std::uint32_t> pids;
    friend bool operator==(const SyncGamePids&, const SyncGamePids&) = default;
  };
  struct SamplePorts {
    std::vector<std::uint16_t> ports;
    friend bool operator==(const SamplePorts&, const SamplePorts&) = default;
  };
  struct SwitchEgress {
    friend bool operator==(const SwitchEgress&, const SwitchEgress&) = default;
  };
  // The names of the games whose processes the daemon steers the moment they start, for as
  // long as the connection that sent them stays open.
  struct WatchGames {
    std::vector<std::string> names;
    friend bool operator==(const WatchGames&, const WatchGames&) = default;
  };

  using Command = std::variant<Ping, Status, SetDns, SetOptimization, SyncRoutes, SyncGamePorts, SyncGamePids,
                               SamplePorts, SwitchEgress, WatchGames>;
  Command command;

  friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

struct MultipathStatsReport {
  std::string route_a;
  std::string route_b;
  double rtt_a_ms = 0;
  double rtt_b_ms = 0;
  std::uint64_t rx_count_a = 0;
  std::uint64_t rx_count_b = 0;
  double jitter_a_ms = 0;
  double jitter_b_ms = 0;
  double loss_a_pct = 0;
  double loss_b_pct = 0;
  bool down_a = false;
  bool down_b = false;
  std::string egress = "A";
  std::optional<double> direct_rtt_ms;  // written as null when unknown
  std::string primary = "A";
  bool duplicating = false;
  bool fec = false;
};

struct IpcResponse {
  std::string status = "ok";  // "ok" or "error"
  bool is_root = false;
  bool dns_active = false;
  bool optimization_active = false;
  // The three below are left out of the JSON entirely when absent.
  std::optional<std::string> message;
  std::optional<MultipathStatsReport> multipath_stats;
  std::optional<std::vector<std::string>> routed_ips;
};

// The longest request line the daemon reads, and the most entries an array may hold.
inline constexpr std::size_t kMaxRequestLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxArrayEntries = 1024;
inline constexpr std::size_t kMaxGameNameBytes = 64;

// The wire name of a request ("PING", "SYNC_GAME_PORTS", ...).
std::string_view command_name(const IpcRequest& request);

// One request line without the trailing newline. The error names the problem and ends with
// "at line L column C".
tl::expected<IpcRequest, std::string> decode_request(std::string_view line);
// Compact JSON, no newline.
std::string encode_request(const IpcRequest& request);

// Compact JSON with the members in their fixed order, no newline.
std::string encode_response(const IpcResponse& response);
tl::expected<IpcResponse, std::string> decode_response(std::string_view line);

}  // namespace kestrune::control
