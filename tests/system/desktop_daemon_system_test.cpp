// The desktop as an ordinary user (`nobody`) against the real daemon, the way a player's session
// sees it. As root, the daemon binds /run/kestrune.sock in a private mount namespace with its own
// /run, the desktop runs in that same mount namespace, and both share the player's network
// namespace with the real relays behind it: the daemon judges the desktop by SO_PEERCRED, refused
// until /run/user/<uid> exists, served after. As the same user, the daemon binds in the user's
// runtime directory and the desktop finds it there.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/tunnel_world.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::run_command;
using testing::tunnel::World;
namespace fs = std::filesystem;

constexpr const char* kUser = "nobody";
constexpr std::uint16_t kGamePort = 27999;

std::string skip_reason() {
  if (const auto reason = testing::netns_unavailable_reason()) return *reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun (TUN driver missing)";
  if (run_command({"iptables", "--version"}).status != 0) return "iptables is not installed";
  if (run_command({"unshare", "-m", "true"}).status != 0) return "unshare -m is refused here";
  if (::getpwnam(kUser) == nullptr) return std::string("there is no user '") + kUser + "' to run the desktop as";
  for (const char* tool : {"setpriv", "nsenter", "curl", "socat", "ss"}) {
    if (run_command({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  return {};
}

template <typename Predicate>
bool eventually(Predicate ok, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

class DesktopWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    const passwd* user = ::getpwnam(kUser);
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;

    char templ[] = "/tmp/ks-desktop-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "bin");
    for (const char* owned : {"home", "runtime"}) {
      fs::create_directories(dir_ / owned);
      ASSERT_EQ(::chown((dir_ / owned).c_str(), uid_, gid_), 0);
    }
    // Nothing the desktop or the daemon starts may reach the machine's services; `ss` stays
    // the real one, so the game's port reaches the daemon.
    for (const char* name : {"systemctl", "pkexec", "xdg-open", "ping", "traceroute"}) stand_in(name, "exit 1");
    stand_in("python3", "exec sleep 120");
    // A game the scanner knows by its name: socat copied as `cs2`, holding a UDP port.
    fs::copy_file("/usr/bin/socat", dir_ / "bin" / "cs2");
  }

  void TearDown() override {
    game_.reset();
    desktop_.reset();
    daemon_.reset();
    mounts_.reset();
    world_.reset();
    topology_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The daemon as root in the player's namespace of a world with relays; its mount namespace
  // (own /run) is the one the user's programs join.
  void start_root_daemon() {
    world_ = std::make_unique<World>("l11");
    world_->start_relays();
    netns_ = world_->player();
    daemon_ = ChildProcess::start({.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                            "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\"",
                                            KESTRUNE_DAEMON_BIN},
                                   .env = {{"RELAY_SERVER_A", "198.18.1.2:4500"},
                                           {"RELAY_SERVER_B", "198.18.2.2:4500"},
                                           {"RELAY_PUBLIC_KEY", world_->public_key()},
                                           {"KESTRUNE_LOG", "info"},
                                           {"NO_COLOR", "1"}},
                                   .unset_env = {"RELAY_SERVER"},
                                   .netns = netns_});
    ASSERT_TRUE(daemon_->wait_for("IPC Socket listening on /run/kestrune.sock", 10s)) << daemon_->output();
    mount_pid_ = daemon_->pid();
  }

  // A private mount namespace with an empty /run and a resolv.conf of the test's own, held open
  // by a sleeping process, in a namespace of its own.
  void start_private_mounts() {
    topology_ = std::make_unique<testing::NetnsTopology>();
    netns_ = topology_->add_host("l11u");
    std::ofstream(dir_ / "resolv.conf") << "nameserver 198.18.0.53\n";
    fs::permissions(dir_ / "resolv.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    mounts_ = ChildProcess::start({.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                            "mount -t tmpfs -o mode=0755 tmpfs /run && mount --bind \"$0\" "
                                            "/etc/resolv.conf && echo mounted && exec sleep 300",
                                            (dir_ / "resolv.conf").string()},
                                   .netns = netns_});
    ASSERT_TRUE(mounts_->wait_for("mounted", 10s)) << mounts_->output();
    mount_pid_ = mounts_->pid();
  }

  void stand_in(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::others_read);
  }

  // A program as `nobody` in the test's mount namespace and network namespace.
  std::unique_ptr<ChildProcess> start_as_user(std::vector<std::string> argv,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(mount_pid_), "-m", "--",
                                     "setpriv", "--reuid", std::to_string(uid_), "--regid", std::to_string(gid_),
                                     "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    env.emplace_back("PATH", (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    env.emplace_back("KESTRUNE_LOG", "info");
    env.emplace_back("NO_COLOR", "1");
    std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "SUDO_USER", "XDG_CONFIG_HOME", "RELAY_SERVER"};
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "XDG_RUNTIME_DIR"; })) {
      unset.push_back("XDG_RUNTIME_DIR");
    }
    return ChildProcess::start({.argv = full, .env = env, .unset_env = unset, .netns = netns_, .cwd = dir_.string()});
  }

  void start_desktop(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("HOME", (dir_ / "home").string());
    env.emplace_back("KS_ENABLE_PROBING", "0");
    desktop_ = start_as_user({KESTRUNE_DESKTOP_BIN}, std::move(env));
    ASSERT_TRUE(desktop_->wait_for("Kestrune Desktop UI listening on http://127.0.0.1:4545", 20s))
        << desktop_->output();
  }

  // One API request from the test's network namespace; the body parsed, or null when it is not JSON.
  nlohmann::json api(const std::string& method, const std::string& target) {
    const auto out = run_command(
        {"ip", "netns", "exec", netns_, "curl", "-s", "-m", "10", "-X", method, "http://127.0.0.1:4545" + target},
        15s);
    return nlohmann::json::parse(out.output, nullptr, false);
  }

  std::string in_player(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", netns_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full).output;
  }

  bool port_marked() {
    return in_player({"iptables", "-t", "mangle", "-S", "OUTPUT"}).find("--sport " + std::to_string(kGamePort)) !=
           std::string::npos;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path dir_;
  std::string netns_;
  pid_t mount_pid_ = -1;
  std::unique_ptr<testing::NetnsTopology> topology_;
  std::unique_ptr<World> world_;
  std::unique_ptr<ChildProcess> mounts_, daemon_, desktop_, game_;
};

TEST_F(DesktopWithDaemon, AnOrdinaryUserIsServedOnceLoggedInAndItsGameRaisesAndLowersTheTunnel) {
  start_root_daemon();
  start_desktop();

  // No /run/user/<uid>: the daemon refuses the desktop's connection, and the API shows the
  // daemon's own refusal.
  auto daemon = api("GET", "/api/daemon");
  EXPECT_EQ(daemon.value("status", ""), "error") << daemon.dump();
  EXPECT_EQ(daemon.value("message", ""), "Permission denied") << daemon.dump();
  EXPECT_TRUE(daemon_->wait_for("IPC connection refused: peer is not an authorized local user", 5s))
      << daemon_->output();

  // A login session for the user: the same desktop is served.
  const fs::path run_user = "/proc/" + std::to_string(daemon_->pid()) + "/root/run/user/" + std::to_string(uid_);
  fs::create_directories(run_user);
  ASSERT_EQ(::chown(run_user.c_str(), uid_, gid_), 0);
  daemon = api("GET", "/api/daemon");
  EXPECT_EQ(daemon.value("status", ""), "ok") << daemon.dump();
  EXPECT_EQ(daemon.value("is_root", false), true) << daemon.dump();
  EXPECT_EQ(daemon.value("optimization_active", true), false) << daemon.dump();
  const auto dns = api("POST", "/api/dns?enabled=false");
  EXPECT_EQ(dns.value("status", ""), "ok") << dns.dump();
  EXPECT_EQ(dns.value("message", ""), "DNS set to false") << dns.dump();

  // The player starts a game: the desktop raises the tunnel and hands over the game's port.
  game_ = start_as_user({(dir_ / "bin" / "cs2").string(), "-u", "UDP4-RECV:" + std::to_string(kGamePort), "OPEN:/dev/null"});
  EXPECT_TRUE(eventually(
      [&] {
        const auto status = api("GET", "/api/status");
        return status.value("tunnel_up", false);
      },
      20s))
      << desktop_->output() << daemon_->output();
  daemon = api("GET", "/api/daemon");
  EXPECT_EQ(daemon.value("optimization_active", false), true) << daemon.dump();
  ASSERT_TRUE(daemon.contains("multipath_stats")) << daemon.dump();
  EXPECT_EQ(daemon["multipath_stats"].value("route_a", ""), "198.18.1.2:4500") << daemon.dump();
  EXPECT_TRUE(eventually([&] { return port_marked(); }, 10s))
      << in_player({"iptables-save", "-t", "mangle"}) << desktop_->output();
  EXPECT_NE(in_player({"ip", "rule"}).find("fwmark 0x100 lookup 100"), std::string::npos) << in_player({"ip", "rule"});
  // The desktop hands the game over as soon as STATUS shows the tunnel, which can be before the
  // tunnel's device is up; the marked packets still need their route into it.
  EXPECT_TRUE(eventually(
      [&] { return in_player({"ip", "route", "show", "table", "100"}).find("default dev tun_ks0") != std::string::npos; },
      3s))
      << in_player({"ip", "route", "show", "table", "100"}) << daemon_->output();
  const auto games = api("GET", "/api/games");
  ASSERT_TRUE(games.is_array() && !games.empty()) << games.dump();
  EXPECT_EQ(games[0].value("id", ""), "cs2") << games.dump();
  EXPECT_EQ(games[0].value("enabled", false), true) << games.dump();

  // The player switches the game off on the page: after the loop's empty passes the desktop
  // clears the steering it asked for. It never sends SET_OPTIMIZATION false, so the tunnel
  // itself stays up for the next game.
  EXPECT_EQ(run_command({"ip", "netns", "exec", netns_, "curl", "-s", "-m", "10", "-X", "POST",
                         "http://127.0.0.1:4545/api/games/toggle?id=cs2"})
                .output,
            "ok");
  EXPECT_TRUE(desktop_->wait_for("No game running for a while: lowering the tunnel", 20s)) << desktop_->output();
  EXPECT_TRUE(eventually([&] { return !port_marked(); }, 10s)) << in_player({"iptables-save", "-t", "mangle"});
  daemon = api("GET", "/api/daemon");
  EXPECT_EQ(daemon.value("status", ""), "ok") << daemon.dump();
  EXPECT_EQ(daemon.value("routed_ips", nlohmann::json()), nlohmann::json::array()) << daemon.dump();

  desktop_->send_signal(SIGINT);
  EXPECT_EQ(desktop_->wait_exit(10s), 0) << desktop_->output();
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(15s), 0) << daemon_->output();
  EXPECT_EQ(in_player({"ip", "rule"}).find("fwmark 0x100"), std::string::npos) << in_player({"ip", "rule"});
}

// Both as the same ordinary user: the daemon binds in the user's runtime directory, the desktop
// finds it there (no /run/kestrune.sock), and the daemon's non-root replies reach the API.
TEST_F(DesktopWithDaemon, ADaemonOfTheUserIsFoundInTheRuntimeDirectory) {
  start_private_mounts();
  const std::string runtime = (dir_ / "runtime").string();
  daemon_ = start_as_user({KESTRUNE_DAEMON_BIN}, {{"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(daemon_->wait_for("IPC Socket listening on " + runtime + "/kestrune.sock", 10s)) << daemon_->output();
  EXPECT_TRUE(daemon_->wait_for("Running as root/elevated: false", 1s)) << daemon_->output();
  start_desktop({{"XDG_RUNTIME_DIR", runtime}});

  auto daemon = api("GET", "/api/daemon");
  EXPECT_EQ(daemon.value("status", ""), "ok") << daemon.dump();
  EXPECT_EQ(daemon.value("is_root", true), false) << daemon.dump();
  EXPECT_EQ(daemon.value("dns_active", true), false) << daemon.dump();

  // Not root: the daemon only checks for another resolver and records the switch.
  const auto dns = api("POST", "/api/dns?enabled=true");
  EXPECT_EQ(dns.value("status", ""), "ok") << dns.dump() << daemon_->output();
  EXPECT_EQ(dns.value("dns_active", false), true) << dns.dump();
  EXPECT_TRUE(daemon_->wait_for("Not running as root/admin: cannot configure DNS", 5s)) << daemon_->output();
  const auto status = api("GET", "/api/status");
  EXPECT_EQ(status.value("nameshield_active", false), true) << status.dump();
  EXPECT_EQ(status.value("tunnel_up", true), false) << status.dump();
  EXPECT_EQ(api("POST", "/api/dns?enabled=false").value("dns_active", true), false);

  desktop_->send_signal(SIGINT);
  EXPECT_EQ(desktop_->wait_exit(10s), 0) << desktop_->output();
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(10s), 0) << daemon_->output();
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "kestrune.sock"));
}

}  // namespace
}  // namespace kestrune
