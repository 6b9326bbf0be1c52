// The daemon in the player's namespace with the real relays: SET_OPTIMIZATION true raises the
// tunnel, and STATUS carries its statistics once the handshake is done. The daemon runs in a
// private mount namespace with its own /run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/unix_line.h"
#include "tests/system/tunnel_world.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::tunnel::World;

// Beyond the tunnel needs, the daemon's launch requires unshare -m to work.
std::string skip_reason() {
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) return *reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun (TUN driver missing)";
  if (kestrune::testing::run_command({"iptables", "--version"}).status != 0) return "iptables is not installed";
  if (kestrune::testing::run_command({"unshare", "-m", "true"}).status != 0) return "unshare -m is refused here";
  return {};
}

// Sends one request line over the daemon's Unix socket and returns its one reply line.
std::string ask(const std::string& path, const std::string& request) {
  return kestrune::testing::ask_unix_line(path, request);
}

TEST(DaemonTunnel, StatusCarriesMultipathStatsOnceTheHandshakeIsDone) {
  if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  World w("dcs");
  // The relays and the echo server come up, but no tunnel does; the daemon raises the tunnel
  // itself.
  w.start_relays();
  w.start_echo();
  // A tmpfs on /run in a private mount namespace keeps the daemon's socket apart from the host,
  // and exec "$0" replaces the shell with the daemon so the child's pid is the daemon's.
  auto daemon = ChildProcess::start({.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                              "mount -t tmpfs tmpfs /run && exec \"$0\"", KESTRUNE_DAEMON_BIN},
                                     .env = {{"RELAY_SERVER_A", "198.18.1.2:4500"},
                                             {"RELAY_SERVER_B", "198.18.2.2:4500"},
                                             {"RELAY_PUBLIC_KEY", w.public_key()},
                                             {"KESTRUNE_LOG", "info"},
                                             {"NO_COLOR", "1"}},
                                     .unset_env = {"RELAY_SERVER"},
                                     .netns = w.player()});
  ASSERT_TRUE(daemon->wait_for("IPC Socket listening on /run/kestrune.sock", 10s)) << daemon->output();
  // The daemon's /run exists only in its mount namespace, and /proc/<pid>/root reaches it from
  // outside.
  const std::string path = "/proc/" + std::to_string(daemon->pid()) + "/root/run/kestrune.sock";

  // Before optimization is on, STATUS has no multipath_stats and no routed addresses.
  EXPECT_EQ(ask(path, R"({"cmd":"STATUS"})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"routed_ips":[]})");
  // Timing starts before SET_OPTIMIZATION, so the printed delay includes bringing the tunnel up
  // and the handshake.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path, R"({"cmd":"SET_OPTIMIZATION","enabled":true})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":true,)"
            R"("message":"Optimization set to true"})");
  std::string status;
  // Polls every 10 ms for up to 15 seconds, since the stats appear only once the handshake is
  // done.
  while (std::chrono::steady_clock::now() - asked < 15s) {
    status = ask(path, R"({"cmd":"STATUS"})");
    if (status.find("\"multipath_stats\"") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // route_a and route_b must match RELAY_SERVER_A and RELAY_SERVER_B in that order.
  ASSERT_NE(status.find("\"multipath_stats\":{\"route_a\":\"198.18.1.2:4500\",\"route_b\":\"198.18.2.2:4500\""),
            std::string::npos)
      << status << "\n" << daemon->output();
  std::printf("[daemon] SET_OPTIMIZATION true to the first STATUS with multipath_stats: %lld ms\n",
              static_cast<long long>(waited.count()));
  EXPECT_NE(status.find("\"optimization_active\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"direct_rtt_ms\":null"), std::string::npos) << status;

  EXPECT_EQ(ask(path, R"({"cmd":"SET_OPTIMIZATION","enabled":false})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,)"
            R"("message":"Optimization set to false"})");
  EXPECT_EQ(ask(path, R"({"cmd":"STATUS"})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"routed_ips":[]})");
  // Turning optimization off must stop the tunnel, which is logged before the daemon is signalled.
  EXPECT_TRUE(daemon->wait_for("Kestrune L3 Interceptor and Multipath tunnel stopped.", 10s)) << daemon->output();
  daemon->send_signal(SIGTERM);
  // SIGTERM must end the daemon with exit status 0.
  EXPECT_EQ(daemon->wait_exit(15s), 0) << daemon->output();
}

}  // namespace
