// The terminal command against the whole product in namespaces: `kestrune status` while the
// daemon carries a game through the real relays, and `kestrune doctor` on a player's machine
// where one thing at a time is taken away.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/product_world.h"

namespace kestrune::testing::product {
namespace {

const std::string kCli = KESTRUNE_CLI_BIN;
const std::string kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Skips the test, with the reason given, when the product cannot run on this machine.
#define SKIP_UNLESS_PRODUCT_CAN_RUN()                                      \
  do {                                                                     \
    if (const auto reason = unavailable_reason(false)) GTEST_SKIP() << *reason; \
  } while (false)

TEST(CliSystem, StatusShowsTheTunnelAndTheSteeredGameAndEndsWatchingOnInterrupt) {
  SKIP_UNLESS_PRODUCT_CAN_RUN();
  ProductWorld world("kcs");
  world.start_hosted_side();
  world.start_session();
  // Steering the game needs a cgroup2 mount in the session; without one the test is skipped, not
  // failed.
  if (!world.session_has_cgroup2()) GTEST_SKIP() << "no cgroup2 mount can be made in the player's session";
  world.start_daemon();
  // The daemon's reply is searched as text, so only the confirming phrase is checked.
  ASSERT_NE(world.ask_daemon(R"({"cmd":"SET_OPTIMIZATION","enabled":true})").find("Optimization set to true"),
            std::string::npos);
  ASSERT_TRUE(world.wait_tunnel_stats(15s)) << world.daemon()->output();
  auto game = world.start_game(64, 60, "cs2", kGameServer, 27005);
  const auto pid = std::to_string(game->pid());
  // The game's pid and its local port 27005 are handed to the daemon, and the status output is
  // later expected to list both back.
  ASSERT_NE(world.ask_daemon(R"({"cmd":"SYNC_GAME_PIDS","pids":[)" + pid + "]}").find(R"("status":"ok")"),
            std::string::npos);
  ASSERT_NE(world.ask_daemon(R"({"cmd":"SYNC_GAME_PORTS","ports":[27005]})").find(R"("status":"ok")"),
            std::string::npos);

  // The CLI runs as the player through env, with the runtime directory of the player's uid and a
  // fixed PATH.
  const std::vector<std::string> player_env = {"env", "XDG_RUNTIME_DIR=/run/user/" + std::to_string(kPlayerUid),
                                               "PATH=" + kPath};
  auto as_player = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = player_env;
    argv.push_back(kCli);
    argv.insert(argv.end(), args.begin(), args.end());
    return world.run_in_session(argv, true);
  };

  // The route statistics fill in over the first seconds of the game.
  CommandResult status;
  // Polls up to 50 times at 200 ms, about 10 s in all, until the game pid is listed and the round
  // trip no longer shows the dash placeholder. The last output is checked either way.
  for (int i = 0; i < 50; ++i) {
    status = as_player({"status"});
    if (status.output.find("Game pids     " + pid) != std::string::npos &&
        status.output.find("round trip         –") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::printf("%s", status.output.c_str());
  EXPECT_EQ(status.status, 0);
  // Each expected piece keeps its column padding and, where given, its line end, so a label with a
  // different value or alignment does not match.
  for (const std::string& line : std::vector<std::string>{"Daemon        reachable at /run/kestrune.sock, running as root\n",
                                 "DNS redirect  off\n", "Optimization  on\n", "Route A       198.18.1.2:4500 ",
                                 "Route B       198.18.2.2:4500 ", "Game pids     " + pid + "\n",
                                 "Game ports    27005\n"}) {
    EXPECT_NE(status.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(status.output.find("egress"), std::string::npos);

  const auto json = as_player({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  const auto reply = nlohmann::json::parse(json.output);
  EXPECT_EQ(reply["multipath_stats"]["route_a"], "198.18.1.2:4500");
  EXPECT_EQ(reply["optimization_active"], true);

  std::vector<std::string> watch_argv = player_env;
  watch_argv.insert(watch_argv.end(), {kCli, "status", "--watch"});
  // The watch mode runs as a child process so the test can read its output while it keeps
  // redrawing.
  auto watch = ChildProcess::start({.argv = world.in_session(watch_argv, true)});
  ASSERT_TRUE(watch->wait_for("Route B", 5s)) << watch->output();
  // Output must grow within 1.5 s after the first screen, which shows at least one redraw, and
  // SIGINT must then end it with status 0.
  const auto first = watch->output().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(watch->output().size(), first) << "redrawn after a second";
  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(5s), 0);

  // A user without a session is refused by the daemon: one line, status 2.
  const auto stranger = world.run_in_session({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--",
                                              "env", "PATH=" + kPath, kCli, "status"});
  EXPECT_EQ(stranger.status, 2) << stranger.output;
  EXPECT_NE(stranger.output.find("kestrune: permission denied by the daemon at /run/kestrune.sock."), std::string::npos)
      << stranger.output;

  // The game ends before the daemon stops. Afterwards, status must fail with code 2 and print
  // exactly one line.
  game.reset();
  EXPECT_EQ(world.stop_daemon(SIGTERM), 0);
  const auto gone = as_player({"status"});
  EXPECT_EQ(gone.status, 2);
  EXPECT_NE(gone.output.find("kestrune: the daemon is not running: nothing answers at "), std::string::npos)
      << gone.output;
  EXPECT_EQ(std::count(gone.output.begin(), gone.output.end(), '\n'), 1) << gone.output;
}

TEST(CliSystem, DoctorNamesEachMissingPieceAlone) {
  SKIP_UNLESS_PRODUCT_CAN_RUN();
  ProductWorld world("kcd");
  world.start_hosted_side();
  world.start_session();
  if (!world.session_has_cgroup2()) GTEST_SKIP() << "no cgroup2 mount can be made in the player's session";
  world.start_daemon();

  // systemd-resolved cannot run without systemd as PID 1: stand-ins answer for it.
  const auto bin = world.dir() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho active\n";
  std::ofstream(bin / "resolvectl") << "#!/bin/sh\nexit 0\n";
  for (const char* tool : {"systemctl", "resolvectl"}) fs::permissions(bin / tool, fs::perms::all);

  const std::string key = world.tunnel_world().public_key();
  // Relays and key always given, so that neither a default relay nor a public resolver is asked.
  auto doctor = [&](const std::string& relay_key, const std::string& before = "") {
    const std::string line = before + "exec env PATH=" + bin.string() + ":" + kPath +
                             " RELAY_SERVER_A=" + kRelayA + " RELAY_SERVER_B=" + kRelayB +
                             " RELAY_PUBLIC_KEY=" + relay_key + " " + kCli + " doctor";
    // unshare -m with private propagation gives each run its own mount namespace. The tmpfs mounts
    // in `before` therefore hide /dev/net or /sys/fs/cgroup for that doctor run only.
    return world.run_in_session({"unshare", "-m", "--propagation", "private", "sh", "-c", line});
  };
  // Returns the first line containing `start`, or an empty string, whose starts_with check then
  // fails.
  auto line_of = [](const std::string& output, const std::string& start) {
    std::istringstream lines(output);
    for (std::string l; std::getline(lines, l);) {
      if (l.find(start) != std::string::npos) return l;
    }
    return std::string();
  };

  // The healthy run is the baseline: status 0, no cross, and a line count against which each
  // broken case is compared.
  const auto healthy = doctor(key);
  std::printf("%s", healthy.output.c_str());
  EXPECT_EQ(healthy.status, 0) << healthy.output;
  EXPECT_EQ(healthy.output.find("✗"), std::string::npos);
  EXPECT_TRUE(line_of(healthy.output, "relay A 198.18.1.2:4500 answers the handshake in ").starts_with("✓"));
  EXPECT_TRUE(line_of(healthy.output, "clock offset from the relays: ").starts_with("✓"));

  struct Case {
    const char* name;
    std::string before;  // shell commands in the doctor's private mount namespace
    std::string key;
    std::vector<std::string> failing;
  };
  // A key of the right length that is not the relays' key, so both relay handshakes fail.
  const std::string other_key(64, 'a');
  const Case cases[] = {
      {"no TUN", "mount -t tmpfs tmpfs /dev/net && ", key, {"TUN device /dev/net/tun"}},
      {"no cgroup2", "mount -t tmpfs tmpfs /sys/fs/cgroup && ", key, {"/sys/fs/cgroup is not a cgroup2 mount"}},
      {"wrong key", "", other_key, {"relay A 198.18.1.2:4500", "relay B 198.18.2.2:4500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = doctor(c.key, c.before);
    SCOPED_TRACE(out.output);
    EXPECT_EQ(out.status, 1);
    // A missing piece turns a line into a failure instead of adding or dropping lines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.output.begin(), out.output.end(), '\n')),
              static_cast<std::size_t>(std::count(healthy.output.begin(), healthy.output.end(), '\n')));
    for (const auto& f : c.failing) EXPECT_TRUE(line_of(out.output, f).starts_with("✗")) << f;
    std::size_t crosses = 0;
    // Counts every cross in the output; the count must equal the number of expected failing lines,
    // so nothing else fails alongside.
    for (std::size_t at = out.output.find("✗"); at != std::string::npos; at = out.output.find("✗", at + 1)) ++crosses;
    EXPECT_EQ(crosses, c.failing.size());
  }

  // With relay B killed, only B's line fails and A still answers.
  world.tunnel_world().kill_relay(1);
  const auto relay_down = doctor(key);
  EXPECT_EQ(relay_down.status, 1);
  EXPECT_TRUE(line_of(relay_down.output, "relay B 198.18.2.2:4500: nothing listens there").starts_with("✗"))
      << relay_down.output;
  EXPECT_TRUE(line_of(relay_down.output, "relay A 198.18.1.2:4500 answers").starts_with("✓")) << relay_down.output;

  // Once the daemon stops, the doctor reports that as a failed check with status 1.
  EXPECT_EQ(world.stop_daemon(SIGTERM), 0);
  const auto no_daemon = doctor(key);
  EXPECT_EQ(no_daemon.status, 1);
  EXPECT_TRUE(line_of(no_daemon.output, "the daemon is not running").starts_with("✗")) << no_daemon.output;
}

}  // namespace
}  // namespace kestrune::testing::product
