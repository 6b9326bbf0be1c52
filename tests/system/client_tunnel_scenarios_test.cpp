// The whole road of a game datagram: a game and a tunnel in the player's namespace, two peered
// relays sharing one key, and a game server answering at 198.18.9.9, each in its own
// namespace. Every scenario plays 3,000 datagrams at 200/s and counts what the game gets back.
// Scenarios that do not interfere run side by side in topologies of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>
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
#include "tests/system/tunnel_world.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::NetnsTopology;
namespace fs = std::filesystem;
using namespace kestrune::testing::tunnel;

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

// The relay's line for the tunnel's handshake on one route gives the session id and the
// client's port on that route.
std::pair<std::uint32_t, std::uint16_t> session_and_port(const std::string& relay_log, const std::string& client_ip) {
  const std::string head = "Completed Noise IK handshake for session ";
  const auto at = relay_log.rfind(head);
  if (at == std::string::npos) throw std::runtime_error("no handshake line: " + relay_log);
  const auto line = relay_log.substr(at + head.size(), relay_log.find('\n', at) - at - head.size());
  const std::string with = " with client " + client_ip + ":";
  const auto client = line.find(with);
  if (client == std::string::npos) throw std::runtime_error("handshake line names another client: " + line);
  return {static_cast<std::uint32_t>(std::stoul(line.substr(0, client))),
          static_cast<std::uint16_t>(std::stoul(line.substr(client + with.size())))};
}

// A host that is not a relay sends to the tunnel's route sockets while the game plays: packets
// that name the live session and carry junk where the tag should be. The route sockets are
// connected to their relays, so the player's kernel drops them before the tunnel reads them.
TEST(TunnelScenarios, AStrangerCannotReachTheRouteSockets) {
  if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  if (kestrune::testing::run_command({"socat", "-V"}).status != 0) GTEST_SKIP() << "socat is not installed";
  World w("x");
  w.bring_up("always");
  const auto stranger = w.add_stranger("x");
  const auto [session, port_a] = session_and_port(w.relay_output(0), "198.18.1.1");
  const auto port_b = session_and_port(w.relay_output(1), "198.18.2.1").second;

  char path[] = "/tmp/ks-stranger-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> forged(80, 0x5A);
  forged[0] = 'K';
  forged[1] = 'S';
  forged[2] = forged[3] = 0;  // no flags: a data packet
  for (int i = 0; i < 4; ++i) forged[4 + i] = static_cast<std::uint8_t>(session >> (24 - 8 * i));
  ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
  ::close(fd);

  constexpr int kPlayed = 1000;
  auto game = w.start_game(kGameServer, kPlayed, kRate);
  for (int round = 0; round < 20; ++round) {
    for (const auto port : {port_a, port_b}) {
      w.topology().try_exec(stranger, {"socat", "-u", std::string("OPEN:") + path,
                                   "UDP-SENDTO:198.18.7.1:" + std::to_string(port)});
    }
  }
  game->wait_exit(kPlayed * 1000ms / kRate + 30s);
  const auto result = parse_result(game->output());
  const auto log = w.stop_tunnel();
  ::unlink(path);
  ASSERT_TRUE(result.count("received")) << log;
  EXPECT_LE(result.at("lost"), 3) << log;
  EXPECT_EQ(result.at("duplicates"), 0);
  EXPECT_EQ(count_of(log, "Discarded unauthenticated return packet"), 0u) << log;
}

}  // namespace
