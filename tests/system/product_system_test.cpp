// The whole product on one road: the desktop sees a game start, raises the tunnel through the
// daemon, the game's datagrams reach its server through the relays (clean, with loss on route A,
// and across the death of the egress relay), and after the game ends the tunnel is lowered and
// the player's rules are what they were. Then the daemon alone: port steering on and off, and
// every way it can stop (request, SIGTERM, SIGKILL and a restart) gives the rules back.
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/product_world.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using namespace kestrune::testing::product;

using Clock = std::chrono::steady_clock;

std::string describe(const std::map<std::string, std::uint64_t>& sources) {
  std::string out;
  for (const auto& [addr, count] : sources) out += addr + "=" + std::to_string(count) + " ";
  return out.empty() ? "(none)" : out;
}

bool only_relays(const std::map<std::string, std::uint64_t>& sources) {
  if (sources.empty()) return false;
  for (const auto& [addr, count] : sources) {
    if (addr != kRelayAToServer && addr != kRelayBToServer) return false;
  }
  return true;
}

// Waits until `done` holds; the time it took, or nothing after `limit`.
template <typename F>
std::optional<std::chrono::milliseconds> wait_until(F done, std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds step = 20ms) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::this_thread::sleep_for(step);
  }
  return std::nullopt;
}

std::string segment(int i) { return "SEGMENT " + std::to_string(i); }

TEST(WholeProduct, GameIsCarriedThroughTheRelaysAndTheTunnelIsLoweredAfterIt) {
  if (const auto reason = unavailable_reason(true)) GTEST_SKIP() << *reason;
  ProductWorld w("wp");
  w.start_hosted_side();
  w.start_session();
  w.start_daemon();
  w.start_xvfb();
  w.start_desktop(true);
  const auto before = w.rules();

  const auto started = Clock::now();
  auto game = w.start_game(200, 120);
  const auto raised = wait_until([&] { return w.steered(); }, 10s);
  ASSERT_TRUE(raised) << "the tunnel was not raised\n" << w.desktop()->output() << w.daemon()->output();
  const auto raised_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::printf("[product] game start to the tunnel raised and the game steered: %lld ms\n",
              static_cast<long long>(raised_after.count()));
  EXPECT_LE(raised_after, 2000ms);
  EXPECT_TRUE(w.desktop()->wait_for("Game detected: raising the tunnel", 1s)) << w.desktop()->output();

  // Segment 1: clean links, carried by the tunnel only.
  std::this_thread::sleep_for(1s);
  w.server_sources();
  game->send_signal(SIGUSR1);
  std::this_thread::sleep_for(2500ms);
  const auto status = w.page("/api/status");
  EXPECT_NE(status.find("\"tunnel_up\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"active_games\":1"), std::string::npos) << status;
  const auto shot = fs::path(KESTRUNE_ARTEFACTS_DIR) / "product-window.png";
  EXPECT_TRUE(w.screenshot(shot)) << "no window titled Kestrune on " << w.display() << "\n" << w.desktop()->output();
  std::printf("[product] window screenshot: %s\n", shot.c_str());
  std::this_thread::sleep_for(2500ms);

  // Segment 2: 10 % random loss on route A, both directions.
  game->send_signal(SIGUSR1);
  w.tunnel_world().lose_on_route(0, "0.1");
  std::this_thread::sleep_for(10s);
  w.tunnel_world().topology().exec(w.player(), {"iptables", "-F", "OUTPUT"});
  w.tunnel_world().topology().exec(w.player(), {"iptables", "-F", "INPUT"});
  // The probe window holds the last 10 s of a route: while it still shows the loss, a silent
  // route counts as down only after 2.5 s instead of 0.8 s. The relay dies on a clean link.
  std::this_thread::sleep_for(11s);

  // Segment 3: the egress relay dies.
  const auto status_now = w.page("/api/status");
  const int egress = status_now.find("\"egress\":\"B\"") != std::string::npos ? 1 : 0;
  game->send_signal(SIGUSR1);
  std::this_thread::sleep_for(500ms);
  w.tunnel_world().kill_relay(egress);
  std::this_thread::sleep_for(5s);
  const auto sources = w.server_sources();

  game->send_signal(SIGINT);
  const auto ended = Clock::now();
  ASSERT_EQ(game->wait_exit(20s), 0) << game->output();
  const auto out = game->output();
  std::printf("[product] game:\n%s", out.c_str());

  const auto direct = fields(out, segment(0));
  const auto clean = fields(out, segment(1));
  const auto lossy = fields(out, segment(2));
  const auto failover = fields(out, segment(3));
  ASSERT_FALSE(failover.empty()) << out;
  EXPECT_EQ(direct.at("lost"), 0) << "lost while the tunnel was raised";
  EXPECT_EQ(clean.at("lost"), 0) << "lost on clean links";
  // The adaptive policy lets through what is lost before it turns duplication on: 0.16 % on
  // average over 20 runs of 15 s in the game-pace benchmark, up to 1.6 % in a single 10 s run.
  // Without any redundancy the loss on the egress route reaches the game: 10 % and more.
  EXPECT_LE(lossy.at("loss_pct"), 3.0) << "game-visible loss with 10 % loss on route A";
  EXPECT_LE(failover.at("longest_gap_ms"), 1500) << "gap when egress relay " << (egress == 0 ? 'A' : 'B') << " died";
  EXPECT_TRUE(only_relays(sources)) << "the game server saw " << describe(sources);

  // The desktop lowers the tunnel about 7.5 s after the last game pass; then nothing is left.
  const auto left = 10s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
  const auto lowered = wait_until([&] { return w.rules() == before; }, left, 200ms);
  EXPECT_TRUE(lowered) << "rules before:\n" << before << "rules now:\n" << w.rules() << w.desktop()->output();
  if (lowered) {
    std::printf("[product] lowered %lld ms after the game ended\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()));
  }
  EXPECT_NE(w.desktop()->output().find("No game running for a while: lowering the tunnel"), std::string::npos);
  EXPECT_NE(w.route_to_server().find("via 198.18.6.2"), std::string::npos) << w.route_to_server();
  EXPECT_TRUE(w.desktop()->running()) << "the desktop ended with its window\n" << w.desktop()->output();
  EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
  EXPECT_FALSE(w.tun_present());
}

// The daemon driven directly: SYNC_GAME_PORTS steers a running game through the relays and []
// lets it go direct again; SET_OPTIMIZATION false, SIGTERM, and SIGKILL followed by a restart
// each leave `ip rule`, table 100, mangle and nat as they were.
TEST(WholeProductDaemon, PortSteeringComesAndGoesAndEveryStopGivesTheRulesBack) {
  if (const auto reason = unavailable_reason(false)) GTEST_SKIP() << *reason;
  ProductWorld w("wd");
  w.start_hosted_side();
  w.start_session();
  w.start_daemon();
  const auto before = w.rules();
  constexpr int kPort = 40123;
  auto game = w.start_game(200, 120, "udpgame", kGameServer, kPort, false);
  const auto game_pid = std::to_string(game->pid());

  const auto sources_for = [&](std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    w.server_sources();
    std::this_thread::sleep_for(1s);
    return w.server_sources();
  };
  const auto ok = [&](const std::string& request) {
    const auto reply = w.ask_daemon(request);
    EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos) << request << " -> " << reply;
  };
  const auto raise_everything = [&] {
    ok(R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
    ASSERT_TRUE(w.wait_tunnel_stats(10s)) << w.daemon()->output();
    ok(R"({"cmd":"SYNC_GAME_PORTS","ports":[)" + std::to_string(kPort) + "]}");
    ok(R"({"cmd":"SYNC_GAME_PIDS","pids":[)" + game_pid + "]}");
    ok(R"({"cmd":"SYNC_ROUTES","ips":["198.18.9.9"]})");
    auto s = sources_for(500ms);
    EXPECT_TRUE(only_relays(s)) << describe(s);
    EXPECT_NE(w.rules(), before);
  };

  auto s = sources_for(0ms);
  EXPECT_TRUE(s.count(kPlayerDirect) && s.size() == 1) << "before any steering the server saw " << describe(s);

  // Ports alone steer the game through the relays; an empty list lets it go direct.
  ok(R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  ASSERT_TRUE(w.wait_tunnel_stats(10s)) << w.daemon()->output();
  ok(R"({"cmd":"SYNC_GAME_PORTS","ports":[)" + std::to_string(kPort) + "]}");
  s = sources_for(500ms);
  EXPECT_TRUE(only_relays(s)) << "with the game's port steered the server saw " << describe(s);
  ok(R"({"cmd":"SYNC_GAME_PORTS","ports":[]})");
  s = sources_for(500ms);
  EXPECT_EQ(s.size(), 1u) << describe(s);
  EXPECT_TRUE(s.count(kPlayerDirect)) << "with no port steered the server saw " << describe(s);

  // Off by request.
  raise_everything();
  ok(R"({"cmd":"SET_OPTIMIZATION","enabled":false})");
  EXPECT_EQ(w.rules(), before);
  s = sources_for(500ms);
  EXPECT_TRUE(s.count(kPlayerDirect) && s.size() == 1) << describe(s);

  // SIGTERM.
  raise_everything();
  EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
  EXPECT_EQ(w.rules(), before);
  EXPECT_FALSE(w.tun_present());

  // SIGKILL leaves everything behind; the next start undoes it from its state file.
  w.start_daemon();
  raise_everything();
  EXPECT_EQ(w.stop_daemon(SIGKILL), -SIGKILL);
  EXPECT_NE(w.rules(), before);
  w.start_daemon();
  EXPECT_EQ(w.rules(), before) << w.daemon()->output();
  s = sources_for(500ms);
  EXPECT_TRUE(s.count(kPlayerDirect) && s.size() == 1) << describe(s);
  EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
  EXPECT_EQ(w.rules(), before);

  game->send_signal(SIGINT);
  EXPECT_EQ(game->wait_exit(20s), 0) << game->output();
}

}  // namespace
