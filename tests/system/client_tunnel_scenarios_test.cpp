// The whole road of a game datagram: a game and a tunnel in the player's namespace, two peered
// relays sharing one key, and a game server answering at 198.18.9.9, each in its own
// namespace. Every scenario plays 3,000 datagrams at 200/s and counts what the game gets back.
// Scenarios that do not interfere run side by side in topologies of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::NetnsTopology;
namespace fs = std::filesystem;

constexpr int kCount = 3000;
constexpr int kRate = 200;
const std::string kGameServer = "198.18.9.9:27015";

std::map<std::string, double> parse_result(const std::string& output) {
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

std::size_t count_of(const std::string& text, const std::string& needle) {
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
                                              {"KESTRUNE_LOG", "info,kestrune_relay::forwarder=debug"},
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
                                           {"KESTRUNE_DRIVER_STATS_MS", "1000"},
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

 private:
  NetnsTopology topo_;
  std::string player_, server_;
  std::array<std::string, 2> relay_ns_;
  fs::path dir_;
  std::string public_key_;
  std::array<std::unique_ptr<ChildProcess>, 2> relays_;
  std::unique_ptr<ChildProcess> echo_, driver_;
};

struct Outcome {
  std::map<std::string, double> game;
  std::string tunnel_log;
  std::string relay_a_log;
  std::string error;
};

// Each scenario on a thread of its own, in a world of its own.
std::vector<Outcome> run_side_by_side(const std::vector<std::function<Outcome()>>& scenarios) {
  std::vector<Outcome> outcomes(scenarios.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        outcomes[i] = scenarios[i]();
      } catch (const std::exception& e) {
        outcomes[i].error = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

std::string skip_reason() {
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) return *reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun (TUN driver missing)";
  if (kestrune::testing::run_command({"iptables", "--version"}).status != 0) return "iptables is not installed";
  return {};
}

void report(const std::string& name, const Outcome& o) {
  std::printf("[scenario] %-28s received %.0f/%d loss %.3f %% longest gap %.1f ms p50 %.0f us p99 %.0f us\n",
              name.c_str(), o.game.count("received") ? o.game.at("received") : 0.0, kCount,
              o.game.count("loss_pct") ? o.game.at("loss_pct") : 100.0,
              o.game.count("longest_gap_ms") ? o.game.at("longest_gap_ms") : 0.0,
              o.game.count("p50_us") ? o.game.at("p50_us") : 0.0, o.game.count("p99_us") ? o.game.at("p99_us") : 0.0);
  std::fflush(stdout);
}

Outcome clean_echo(const std::string& tag, const std::string& mode) {
  World w(tag);
  w.bring_up(mode);
  auto game = w.start_game(kGameServer, kCount, kRate);
  Outcome o;
  o.game = World::finish_game(*game);
  o.tunnel_log = w.stop_tunnel();
  return o;
}

TEST(TunnelScenarios, EchoThroughTheTunnelInEveryMode) {
  if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::string> modes = {"off", "always", "fec", "adaptive"};
  std::vector<std::function<Outcome()>> scenarios;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    scenarios.push_back([i, &modes] { return clean_echo("m" + std::to_string(i), modes[i]); });
  }
  const auto outcomes = run_side_by_side(scenarios);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& o = outcomes[i];
    report("echo, mode " + modes[i], o);
    ASSERT_TRUE(o.error.empty()) << modes[i] << ": " << o.error;
    ASSERT_TRUE(o.game.count("received")) << modes[i] << ": the game printed no result\n" << o.tunnel_log;
    // A clean path: nothing may go missing beyond a stray datagram.
    EXPECT_LE(o.game.at("lost"), 3) << modes[i] << "\n" << o.tunnel_log;
    EXPECT_EQ(o.game.at("duplicates"), 0) << modes[i] << ": the game saw a datagram twice";
  }
}

TEST(TunnelScenarios, LossFailoverAndRestart) {
  if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  // route -1: the egress route.
  const auto lossy = [](const std::string& tag, const std::string& mode, int route, const std::string& p) {
    return [=] {
      World w(tag);
      w.bring_up(mode);
      w.lose_on_route(route < 0 ? w.egress() : route, p);
      auto game = w.start_game(kGameServer, kCount, kRate);
      Outcome o;
      o.game = World::finish_game(*game);
      o.tunnel_log = w.stop_tunnel();
      o.relay_a_log = w.relay_output(w.egress());
      return o;
    };
  };
  const auto kill_egress = [](const std::string& tag, bool restart) {
    return [=] {
      World w(tag);
      w.bring_up("adaptive");
      auto game = w.start_game(kGameServer, kCount, kRate);
      std::this_thread::sleep_for(7s);
      const int egress = w.egress();
      w.kill_relay(egress);
      if (restart) w.start_relay(egress);
      Outcome o;
      o.game = World::finish_game(*game);
      o.tunnel_log = w.stop_tunnel();
      return o;
    };
  };
  const auto outcomes = run_side_by_side({
      lossy("la", "adaptive", 0, "0.10"),
      lossy("lw", "always", 0, "0.10"),
      lossy("lf", "fec", -1, "0.03"),
      kill_egress("k", false),
      kill_egress("r", true),
  });
  const std::vector<std::string> names = {"10% loss on A, adaptive", "10% loss on A, always",
                                          "3% loss on the egress, fec", "egress relay killed", "egress relay restarted"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    report(names[i], outcomes[i]);
    ASSERT_TRUE(outcomes[i].error.empty()) << names[i] << ": " << outcomes[i].error;
    ASSERT_TRUE(outcomes[i].game.count("received")) << names[i] << ": no result\n" << outcomes[i].tunnel_log;
  }
  // Duplication and the peer link hide a lossy route from the game. Adaptive trusts a primary
  // with five answered probes before its loss can be measured (eight decided probes), so the
  // game sees some of the loss of that second or two.
  EXPECT_LE(outcomes[0].game.at("loss_pct"), 2.0) << outcomes[0].tunnel_log;
  EXPECT_LE(outcomes[1].game.at("loss_pct"), 0.5) << outcomes[1].tunnel_log;

  const auto& fec = outcomes[2];
  const auto counters = fec.tunnel_log.find("Tunnel counters: rebuilt=");
  ASSERT_NE(counters, std::string::npos) << fec.tunnel_log;
  const auto client_rebuilt = std::stoul(fec.tunnel_log.substr(counters + 25));
  const auto relay_rebuilt = count_of(fec.relay_a_log, "Rebuilt lost packet seq=");
  std::printf("[scenario] 3%% loss on the egress, fec: parity rebuilt %lu answers at the client and %zu datagrams at the egress relay\n",
              client_rebuilt, relay_rebuilt);
  EXPECT_LE(fec.game.at("loss_pct"), 3.0);

  const auto& killed = outcomes[3];
  EXPECT_GE(killed.game.at("received"), kCount * 0.9) << killed.tunnel_log;
  EXPECT_LE(killed.game.at("longest_gap_ms"), 3000) << killed.tunnel_log;
  EXPECT_NE(killed.tunnel_log.find(" is DOWN"), std::string::npos) << killed.tunnel_log;
  EXPECT_GE(count_of(killed.tunnel_log, "Egress relay changed to"), 1u) << killed.tunnel_log;

  const auto& restarted = outcomes[4];
  EXPECT_GE(restarted.game.at("received"), kCount * 0.8) << restarted.tunnel_log;
  EXPECT_TRUE(restarted.tunnel_log.find("Relay session re-established") != std::string::npos ||
              restarted.tunnel_log.find("Urgent fast failover succeeded") != std::string::npos)
      << restarted.tunnel_log;
}

}  // namespace
