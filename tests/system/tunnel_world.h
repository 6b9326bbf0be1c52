#pragma once
// A tunnel world in network namespaces: player (game + tunnel), relays A and B peered and
// sharing one key, and a game server answering at 198.18.9.9 (and at 198.18.6.2 over a direct
// link from the player, for comparisons). Used by the tunnel scenarios and the tunnel benchmark.
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace kestrune::testing::tunnel {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr int kCount = 3000;
inline constexpr int kRate = 200;
inline const std::string kGameServer = "198.18.9.9:27015";

inline std::map<std::string, double> parse_result(const std::string& output) {
  std::map<std::string, double> out;
  const auto at = output.find("RESULT ");
  if (at == std::string::npos) return out;
  std::istringstream in(output.substr(at + 7, output.find('\n', at) - at - 7));
  std::string field;
  while (in >> field) {
    const auto eq = field.find('=');
    if (eq != std::string::npos) out[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  return out;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Player ─ relay A ─ game server, player ─ relay B ─ game server, relay A ─ relay B (peer
// link), and a direct player ─ game server link for comparisons.
class World {
 public:
  explicit World(const std::string& tag) {
    player_ = topo_.add_host(tag + "p");
    relay_ns_[0] = topo_.add_host(tag + "a");
    relay_ns_[1] = topo_.add_host(tag + "b");
    server_ = topo_.add_host(tag + "s");
    topo_.link(player_, "198.18.1.1/24", relay_ns_[0], "198.18.1.2/24");
    topo_.link(player_, "198.18.2.1/24", relay_ns_[1], "198.18.2.2/24");
    topo_.link(relay_ns_[0], "198.18.3.1/24", server_, "198.18.3.2/24");
    topo_.link(relay_ns_[1], "198.18.4.1/24", server_, "198.18.4.2/24");
    topo_.link(relay_ns_[0], "198.18.5.1/24", relay_ns_[1], "198.18.5.2/24");
    topo_.link(player_, "198.18.6.1/24", server_, "198.18.6.2/24");
    topo_.exec(server_, {"ip", "addr", "add", "198.18.9.9/32", "dev", "lo"});
    topo_.route(relay_ns_[0], "198.18.9.9/32", "198.18.3.2");
    topo_.route(relay_ns_[1], "198.18.9.9/32", "198.18.4.2");
    char tmpl[] = "/tmp/ks-tunnel-world-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~World() {
    driver_.reset();
    for (auto& r : relays_) r.reset();
    echo_.reset();
    fs::remove_all(dir_);
  }

  const std::string& player() const { return player_; }
  std::vector<std::string> namespaces() const { return {player_, relay_ns_[0], relay_ns_[1], server_}; }
  // The relays log every rebuilt packet at this level setting (the scenarios count them).
  std::string relay_log_level = "info,kestrune_relay::forwarder=debug";
  // Period of the tunnel's route statistics lines.
  std::string stats_ms = "1000";

  // Relay A first: it creates the key file that relay B then loads.
  void start_relays() {
    start_relay(0);
    start_relay(1);
  }
  void start_relay(int i) {
    relays_[i] = ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN},
                                      .env = {{"RELAY_BIND", "0.0.0.0:4500"},
                                              {"RELAY_KEY_PATH", (dir_ / "server.key").string()},
                                              {"RELAY_PEER", i == 0 ? "198.18.5.2:4500" : "198.18.5.1:4500"},
                                              {"KESTRUNE_LOG", relay_log_level},
                                              {"NO_COLOR", "1"}},
                                      .netns = relay_ns_[i],
                                      .cwd = dir_.string()});
    const auto line = relays_[i]->wait_for("Public Key (hex): ", 10s);
    if (!line) throw std::runtime_error("relay did not start: " + relays_[i]->output());
    public_key_ = line->substr(line->find("(hex): ") + 7, 64);
    if (!relays_[i]->wait_for("listening for client tunnels", 10s)) throw std::runtime_error(relays_[i]->output());
  }
  void kill_relay(int i) {
    relays_[i]->send_signal(SIGKILL);
    relays_[i]->wait_exit(5s);
  }
  void start_echo() {
    echo_ = ChildProcess::start(
        {.argv = {KESTRUNE_UDP_GAME_BIN, "echo", kGameServer, "198.18.6.2:27015"}, .netns = server_});
    if (!echo_->wait_for("echo ready", 10s)) throw std::runtime_error("echo: " + echo_->output());
  }
  void start_tunnel(const std::string& mode) {
    driver_ = ChildProcess::start({.argv = {KESTRUNE_TUNNEL_DRIVER_BIN},
                                   .env = {{"RELAY_SERVER_A", "198.18.1.2:4500"},
                                           {"RELAY_SERVER_B", "198.18.2.2:4500"},
                                           {"RELAY_PUBLIC_KEY", public_key_},
                                           {"KESTRUNE_REDUNDANCY", mode},
                                           {"KESTRUNE_DRIVER_ROUTES", "198.18.9.9"},
                                           {"KESTRUNE_DRIVER_STATS_MS", stats_ms},
                                           {"KESTRUNE_LOG", "info"},
                                           {"NO_COLOR", "1"}},
                                   .unset_env = {"RELAY_SERVER"},
                                   .netns = player_});
    if (!driver_->wait_for("Noise IK handshake succeeded", 10s)) throw std::runtime_error("tunnel: " + driver_->output());
    if (!driver_->wait_for("Tunnel device tun_ks0 up", 10s)) throw std::runtime_error("tunnel: " + driver_->output());
  }
  void bring_up(const std::string& mode) {
    start_relays();
    start_echo();
    start_tunnel(mode);
  }
  // Random loss on the player's link to relay `i`, both directions.
  void lose_on_route(int i, const std::string& probability) {
    const std::string relay = i == 0 ? "198.18.1.2" : "198.18.2.2";
    for (const auto& [chain, dir] : std::vector<std::pair<std::string, std::string>>{{"OUTPUT", "-d"}, {"INPUT", "-s"}}) {
      topo_.exec(player_, {"iptables", "-A", chain, dir, relay, "-m", "statistic", "--mode", "random", "--probability",
                           probability, "-j", "DROP"});
    }
  }
  std::unique_ptr<ChildProcess> start_game(const std::string& target, int count, int rate) {
    return ChildProcess::start({.argv = {KESTRUNE_UDP_GAME_BIN, "play", target, std::to_string(count), std::to_string(rate)},
                                .netns = player_});
  }
  static std::map<std::string, double> finish_game(ChildProcess& game) {
    game.wait_exit(kCount * 1000ms / kRate + 30s);
    return parse_result(game.output());
  }
  // Stops the tunnel and returns everything it logged.
  std::string stop_tunnel() {
    driver_->send_signal(SIGINT);
    driver_->wait_exit(10s);
    return driver_->output();
  }
  // The relay the tunnel's latest handshake chose as its egress: 0 for A, 1 for B.
  int egress() const {
    const auto out = driver_->output();
    const auto at = out.rfind("Egress relay 198.18.");
    if (at == std::string::npos) throw std::runtime_error("no egress line: " + out);
    return out[at + 20] == '1' ? 0 : 1;
  }
  std::string relay_output(int i) const { return relays_[i] ? relays_[i]->output() : std::string(); }
  std::string tunnel_output() const { return driver_ ? driver_->output() : std::string(); }
  const std::string& public_key() const { return public_key_; }
  // Process ids of the running programs (0 when one is not running), for the benchmarks.
  pid_t relay_pid(int i) const { return relays_[i] ? relays_[i]->pid() : 0; }
  pid_t echo_pid() const { return echo_ ? echo_->pid() : 0; }
  pid_t tunnel_pid() const { return driver_ ? driver_->pid() : 0; }
  const std::string& server() const { return server_; }
  NetnsTopology& topology() { return topo_; }
  // A host that is neither relay nor game server, on a link of its own to the player: it sees
  // the player as 198.18.7.1. Returns its namespace.
  std::string add_stranger(const std::string& tag) {
    const auto stranger = topo_.add_host(tag + "x");
    topo_.link(player_, "198.18.7.1/24", stranger, "198.18.7.2/24");
    return stranger;
  }

 private:
  NetnsTopology topo_;
  std::string player_, server_;
  std::array<std::string, 2> relay_ns_;
  fs::path dir_;
  std::string public_key_;
  std::array<std::unique_ptr<ChildProcess>, 2> relays_;
  std::unique_ptr<ChildProcess> echo_, driver_;
};

}  // namespace kestrune::testing::tunnel
