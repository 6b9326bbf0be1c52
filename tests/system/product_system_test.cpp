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

  // The session that began before the tunnel keeps its direct road through the raise: a server
  // that ties a session to its first address refuses nothing.
  std::this_thread::sleep_for(1s);
  auto first = w.server_sources();
  EXPECT_TRUE(first.count(kPlayerDirect) && first.size() == 1) << "the first session reached the server from "
                                                                 << describe(first);
  EXPECT_EQ(w.refused(), 0u);
  // Its next session, on a new socket, goes through the tunnel.
  ProductWorld::new_session(*game, 1);
  std::this_thread::sleep_for(500ms);
  w.server_sources();

  // Segment 1: clean links, carried by the tunnel only.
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

  // Through the raise, the loss on route A and everything before: no session reached the server
  // from a second address.
  w.server_sources();
  EXPECT_EQ(w.refused(), 0u) << "datagrams of a session came from a second address";

  // Segment 3: the egress relay dies. The server then sees the session from the other relay: a
  // server that ties sessions to addresses refuses that, whatever the tunnel does.
  const auto status_now = w.page("/api/status");
  const int egress = status_now.find("\"egress\":\"B\"") != std::string::npos ? 1 : 0;
  game->send_signal(SIGUSR1);
  std::this_thread::sleep_for(500ms);
  w.tunnel_world().kill_relay(egress);
  std::this_thread::sleep_for(5s);
  const auto sources = w.server_sources();
  std::printf("[product] after the egress relay died the server refused %llu datagrams from the other relay\n",
              static_cast<unsigned long long>(w.refused()));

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

  // The desktop lowers the tunnel about 7.5 s after the last game pass: nothing is steered any
  // more. What keeps flows that began in the tunnel on their road stays while the tunnel does,
  // and goes with the daemon.
  const auto left = 10s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
  const auto lowered = wait_until(
      [&] {
        const auto now = w.rules();
        return now.find("-j MARK") == std::string::npos && w.route_to_server().find("via 198.18.6.2") != std::string::npos;
      },
      left, 200ms);
  EXPECT_TRUE(lowered) << "rules now:\n" << w.rules() << w.desktop()->output();
  if (lowered) {
    std::printf("[product] lowered %lld ms after the game ended\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()));
  }
  EXPECT_NE(w.desktop()->output().find("No game running for a while: lowering the tunnel"), std::string::npos);
  EXPECT_NE(w.route_to_server().find("via 198.18.6.2"), std::string::npos) << w.route_to_server();
  EXPECT_TRUE(w.desktop()->running()) << "the desktop ended with its window\n" << w.desktop()->output();
  EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
  EXPECT_FALSE(w.tun_present());
  EXPECT_EQ(w.rules(), before);
}

// A known game started while the tunnel is up (here, just after another game ended, before the
// desktop lowers it) is steered the moment it starts: its session, which begins at once, reaches
// the server from the relays only, from its first datagram.
TEST(WholeProduct, AKnownGameStartedWhileTheTunnelIsUpIsCarriedFromItsFirstDatagram) {
  if (const auto reason = unavailable_reason(false)) GTEST_SKIP() << *reason;
  ProductWorld w("wx");
  w.start_hosted_side();
  w.start_session();
  if (!w.session_has_cgroup2()) GTEST_SKIP() << "no cgroup2 mount in the player's session: nothing is steered at exec";
  w.start_daemon();
  w.start_desktop(false);
  auto first = w.start_game(60, 120);
  ASSERT_TRUE(wait_until([&] { return w.steered(); }, 10s)) << w.desktop()->output() << w.daemon()->output();
  std::this_thread::sleep_for(1500ms);  // the desktop has given the daemon its list
  first->send_signal(SIGINT);
  ASSERT_EQ(first->wait_exit(20s), 0) << first->output();
  w.server_sources();

  auto second = w.start_game(200, 60);
  std::this_thread::sleep_for(2s);
  const auto seen = w.server_sources();
  EXPECT_TRUE(only_relays(seen)) << "the game started with the tunnel up reached the server from " << describe(seen)
                                 << w.daemon()->output();
  EXPECT_EQ(w.refused(), 0u);
  EXPECT_NE(w.daemon()->output().find("steered at its start"), std::string::npos) << w.daemon()->output();

  // The player's list names cs2, but a cs2 of another user (root here) is not the player's to
  // steer: it plays direct. (It talks to the server's other address, which has no host route
  // into the tunnel: only a move into the game cgroup could take it there.)
  auto foreign = w.start_game(60, 30, "cs2", kDirectServer, 0, false);
  std::this_thread::sleep_for(1s);
  const auto with_foreign = w.server_sources();
  EXPECT_TRUE(with_foreign.count(kPlayerDirect)) << "another user's cs2 was steered: " << describe(with_foreign);
  foreign->send_signal(SIGINT);
  ASSERT_EQ(foreign->wait_exit(20s), 0) << foreign->output();
  EXPECT_EQ(fields(foreign->output(), "RESULT").at("lost"), 0) << foreign->output();

  // The player switches the game off mid-session: the desktop lowers the tunnel, and the
  // session, which began in it, stays there.
  EXPECT_NE(w.post("/api/games/toggle?id=cs2").find("ok"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return w.rules().find("-j MARK") == std::string::npos; }, 15s, 200ms))
      << w.rules() << w.desktop()->output();
  w.server_sources();
  std::this_thread::sleep_for(1s);
  const auto after = w.server_sources();
  EXPECT_TRUE(only_relays(after)) << "with the game switched off its session reached the server from "
                                  << describe(after);
  EXPECT_EQ(w.refused(), 0u);
  second->send_signal(SIGINT);
  ASSERT_EQ(second->wait_exit(20s), 0) << second->output();
  EXPECT_EQ(fields(second->output(), "RESULT").at("lost"), 0) << second->output();
}

// The daemon driven directly. A flow keeps its road for its whole life: a game already playing
// stays direct when its port is steered, a game that starts while it is steered goes through
// the relays and stays there when the steering is withdrawn, and the server, which ties each
// session to its first address, refuses nothing. SET_OPTIMIZATION false, SIGTERM, and SIGKILL
// followed by a restart each leave `ip rule`, tables 100 and 102, mangle and nat as they were.
TEST(WholeProductDaemon, FlowsKeepTheirRoadAndEveryStopGivesTheRulesBack) {
  if (const auto reason = unavailable_reason(false)) GTEST_SKIP() << *reason;
  ProductWorld w("wd");
  w.start_hosted_side();
  w.start_session();
  w.start_daemon();
  const auto before = w.rules();
  constexpr int kPort = 40123, kLaterPort = 40124;
  const std::string ports = "[" + std::to_string(kPort) + "," + std::to_string(kLaterPort) + "]";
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
    ok(R"({"cmd":"SYNC_GAME_PORTS","ports":)" + ports + "}");
    ok(R"({"cmd":"SYNC_GAME_PIDS","pids":[)" + game_pid + "]}");
    ok(R"({"cmd":"SYNC_ROUTES","ips":["198.18.9.9"]})");
    EXPECT_NE(w.rules(), before);
  };
  const auto only_direct = [](const std::map<std::string, std::uint64_t>& seen) {
    return seen.count(kPlayerDirect) && seen.size() == 1;
  };

  auto s = sources_for(0ms);
  EXPECT_TRUE(only_direct(s)) << "before any steering the server saw " << describe(s);

  // Steering arrives while the game plays: its session keeps the direct road.
  raise_everything();
  s = sources_for(500ms);
  EXPECT_TRUE(only_direct(s)) << "the running session moved: the server saw " << describe(s);
  // A game that starts now goes through the relays from its first datagram...
  auto later = w.start_game(200, 120, "udpgame", kGameServer, kLaterPort, false);
  s = sources_for(500ms);
  EXPECT_TRUE(s.count(kPlayerDirect)) << describe(s);
  EXPECT_TRUE(s.count(kRelayAToServer) || s.count(kRelayBToServer)) << "the new game was not carried: " << describe(s);
  // ...and stays there when its steering is withdrawn, as when the player toggles it off.
  ok(R"({"cmd":"SYNC_GAME_PORTS","ports":[]})");
  ok(R"({"cmd":"SYNC_GAME_PIDS","pids":[]})");
  ok(R"({"cmd":"SYNC_ROUTES","ips":[]})");
  s = sources_for(500ms);
  EXPECT_TRUE(s.count(kRelayAToServer) || s.count(kRelayBToServer)) << "the new game left the tunnel: " << describe(s);
  EXPECT_EQ(w.refused(), 0u) << "a session's datagrams reached the server from a second address";
  later->send_signal(SIGINT);
  EXPECT_EQ(later->wait_exit(20s), 0) << later->output();
  EXPECT_EQ(fields(later->output(), "RESULT").at("lost"), 0) << later->output();

  // Off by request.
  ok(R"({"cmd":"SET_OPTIMIZATION","enabled":false})");
  EXPECT_EQ(w.rules(), before);
  s = sources_for(500ms);
  EXPECT_TRUE(only_direct(s)) << describe(s);

  // SIGTERM.
  raise_everything();
  EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
  EXPECT_EQ(w.rules(), before);
  EXPECT_FALSE(w.tun_present());

  // SIGKILL leaves everything behind; the next start undoes it from its state file, and so does
  // the service's clean-up command.
  for (const bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup ? "--cleanup" : "next start");
    w.start_daemon();
    raise_everything();
    EXPECT_EQ(w.stop_daemon(SIGKILL), -SIGKILL);
    EXPECT_NE(w.rules(), before);
    if (cleanup) {
      const auto cleaned = w.run_in_session({KESTRUNE_DAEMON_BIN, "--cleanup"});
      EXPECT_EQ(cleaned.status, 0) << cleaned.output;
      EXPECT_EQ(w.rules(), before) << cleaned.output;
    } else {
      w.start_daemon();
      EXPECT_EQ(w.rules(), before) << w.daemon()->output();
      EXPECT_EQ(w.stop_daemon(SIGTERM), 0) << w.daemon()->output();
    }
  }
  s = sources_for(500ms);
  EXPECT_TRUE(only_direct(s)) << describe(s);
  EXPECT_EQ(w.refused(), 0u);
  EXPECT_EQ(w.rules(), before);

  game->send_signal(SIGINT);
  EXPECT_EQ(game->wait_exit(20s), 0) << game->output();
  EXPECT_EQ(fields(game->output(), "RESULT").at("lost"), 0) << "the first game's session broke";
}

}  // namespace
