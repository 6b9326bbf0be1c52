// kestrune-desktop as a whole program, in a network namespace of its own so port 4545 is free
// and nothing it starts can reach the machine's real services: systemctl, pkexec, xdg-open,
// python3 and the daemon are stand-ins on PATH (or next to the program) that record their
// arguments. Other local users are played by `nobody` through setpriv.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/udp_socket.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
    char templ[] = "/tmp/desktopcore-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    // Readable for the desktop when it runs as another user; the stand-ins log there too.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    std::ofstream(dir_ / "commands.log").close();
    std::filesystem::permissions(dir_ / "commands.log", std::filesystem::perms::all);
    // A copy of the program, so the daemon found "next to it" is the stand-in below.
    std::filesystem::copy_file(KESTRUNE_DESKTOP_BIN, dir_ / "bin" / "kestrune-desktop");
    for (const char* name : {"systemctl", "pkexec", "xdg-open", "kestrune-daemon", "ping", "traceroute", "ss"}) {
      stand_in(name, "exit 1");
    }
    // The window program stays open until the desktop's process group is killed.
    stand_in("python3", "exec sleep 30");
    ns_ = topology_.add_host("desktopcore");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void stand_in(const std::string& name, const std::string& then) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir_ / "commands.log").string() << "\n"
                        << then << "\n";
    std::filesystem::permissions(path, kRunnableByAll);
  }

  // `prefix` goes before the program: setpriv to run it as another user, prlimit.
  std::unique_ptr<ChildProcess> start_desktop(std::vector<std::string> prefix = {}) {
    prefix.push_back((dir_ / "bin" / "kestrune-desktop").string());
    return ChildProcess::start({.argv = prefix,
                                .env = {{"PATH", (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                        {"HOME", (dir_ / "home").string()},
                                        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                        {"KS_ENABLE_PROBING", "0"},
                                        {"KESTRUNE_LOG", "info"},
                                        {"NO_COLOR", "1"}},
                                .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SUDO_USER", "XDG_CONFIG_HOME"},
                                .netns = ns_});
  }

  std::string commands() const {
    std::ifstream in(dir_ / "commands.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string curl(const std::vector<std::string>& args) { return curl_as({}, args); }
  // curl run through `prefix` (setpriv as another user).
  std::string curl_as(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {"curl", "-s", "-m", "5"});
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv, 10s).output;
  }
  std::string status_code(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> all = {"-o", "/dev/null", "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return curl_as(prefix, all);
  }

  // A copy of sleep named `name`, which any user may run.
  std::filesystem::path program_named(const std::string& name) {
    const auto path = dir_ / name;
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, kRunnableByAll);
    return path;
  }

  std::size_t count_lines_starting(const std::string& start) const {
    std::istringstream in(commands());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(start) ? 1 : 0;
    return n;
  }

  static constexpr auto kRunnableByAll = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec;
  const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  testing::NetnsTopology topology_;
  std::string ns_;
  std::filesystem::path dir_;
};

TEST_F(DesktopProgram, ServesThePageAndASecondInstanceHandsOff) {
  auto first = start_desktop();
  ASSERT_TRUE(first->wait_for("Kestrune Desktop UI listening on http://127.0.0.1:4545", 20s)) << first->output();
  ASSERT_TRUE(first->wait_for("Opening interface: http://127.0.0.1:4545", 10s)) << first->output();

  EXPECT_NE(curl({"http://127.0.0.1:4545/"}).find("<html"), std::string::npos);
  const auto status = curl({"http://127.0.0.1:4545/api/status"});
  EXPECT_NE(status.find("\"tunnel_up\":false"), std::string::npos) << status;
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: rebind.evil.example:4545",
                  "http://127.0.0.1:4545/api/status"}),
            "403");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "Origin: https://evil.example",
                  "http://127.0.0.1:4545/api/dns?enabled=true"}),
            "403");
  const auto dns = curl({"-X", "POST", "http://127.0.0.1:4545/api/dns?enabled=true"});
  EXPECT_NE(dns.find("\"status\":\"offline\""), std::string::npos) << dns;

  const auto start = std::chrono::steady_clock::now();
  auto second = start_desktop();
  const auto status_code = second->wait_exit(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status_code) << second->output();
  EXPECT_EQ(*status_code, 0) << second->output();
  EXPECT_GE(took, 1400ms);
  EXPECT_NE(second->output().find("Kestrune já está em execução (porta 4545 ocupada). Abrindo janela no ambiente "
                                  "gráfico..."),
            std::string::npos)
      << second->output();

  first->send_signal(SIGINT);
  const auto first_status = first->wait_exit(10s);
  ASSERT_TRUE(first_status) << first->output();
  EXPECT_EQ(*first_status, 0);

  // No graphical session: the bootstrap never asks pkexec; as root it starts the daemon itself.
  const auto ran = commands();
  EXPECT_NE(ran.find("xdg-open http://127.0.0.1:4545"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("pkexec"), std::string::npos) << ran;
  if (!std::filesystem::exists("/run/kestrune.sock")) {
    EXPECT_NE(ran.find("systemctl --version"), std::string::npos) << ran;
    EXPECT_NE(ran.find("kestrune-daemon"), std::string::npos) << ran;
  }
}

TEST_F(DesktopProgram, AttacksFromOtherUsersAndPagesChangeNothing) {
  // Root with the player's HOME, where links were planted in place of the window's files.
  const auto data = dir_ / "home" / ".local" / "share" / "kestrune";
  std::filesystem::create_directories(data);
  std::ofstream(dir_ / "victim") << "untouched";
  std::filesystem::create_symlink(dir_ / "victim", data / "gui.py");
  std::filesystem::create_symlink(dir_ / "victim", data / "gui.py.tmp");
  // The soft descriptor limit of a usual desktop session.
  auto desktop = start_desktop({"prlimit", "--nofile=1024"});
  ASSERT_TRUE(desktop->wait_for("Opening interface: http://127.0.0.1:4545", 20s)) << desktop->output();

  // Another user's program on the same machine.
  EXPECT_EQ(status_code({"http://127.0.0.1:4545/api/status"}, kAsNobody), "403");
  EXPECT_EQ(status_code({"-X", "POST", "http://127.0.0.1:4545/api/detection?enabled=false"}, kAsNobody), "403");
  EXPECT_EQ(status_code({"http://127.0.0.1:4545/api/status"}), "200");
  // A long request line used to push a foreign Origin out of sight.
  const std::string pad(2100, 'a');
  EXPECT_EQ(status_code({"-X", "POST", "-H", "Origin: https://evil.example",
                         "http://127.0.0.1:4545/api/detection?enabled=false&pad=" + pad}),
            "403");
  EXPECT_EQ(status_code({"-H", "X-Pad: " + std::string(17 * 1024, 'a'), "http://127.0.0.1:4545/api/status"}), "431");
  EXPECT_NE(curl({"http://127.0.0.1:4545/api/status"}).find("\"detection_enabled\":true"), std::string::npos);

  // Idle connections beyond the desktop's descriptors; the page is still answered.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> idle;
  testing::run_in_netns(ns_, [&] {
    for (int i = 0; i < 1100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(4545);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      idle.push_back(fd);
    }
  });
  EXPECT_EQ(idle.size(), 1100u);
  const auto status = curl({"http://127.0.0.1:4545/api/status"});
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(status.find("\"tunnel_up\":false"), std::string::npos) << "not answered: " << status;

  // Detection switched on again and again: one latency prober, which pings twice a cycle.
  EXPECT_NE(curl({"-X", "POST", "http://127.0.0.1:4545/api/detection?enabled=false"}).find("false"), std::string::npos);
  for (int i = 0; i < 20; ++i) curl({"-X", "POST", "http://127.0.0.1:4545/api/detection?enabled=true"});
  for (int i = 0; i < 100 && count_lines_starting("ping ") == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  EXPECT_GE(count_lines_starting("ping "), 1u) << commands();
  EXPECT_LE(count_lines_starting("ping "), 4u) << commands();

  // The window program ran isolated from the script's directory, and the links were not followed.
  EXPECT_NE(commands().find("python3 -I " + (data / "gui.py").string() + " http://127.0.0.1:4545"), std::string::npos)
      << commands();
  std::ifstream victim(dir_ / "victim");
  std::string victim_text;
  std::getline(victim, victim_text);
  EXPECT_EQ(victim_text, "untouched");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(data / "gui.py")));
}

TEST_F(DesktopProgram, PlayersDesktopSeesOnlyThePlayersGames) {
  // The player is `nobody` here; root plays the other user who names a program like a game.
  for (const char* d : {"home", "runtime"}) {
    ASSERT_EQ(::chown((dir_ / d).c_str(), 65534, 65534), 0);
  }
  const auto game = program_named("cs2");
  auto others = ChildProcess::start({.argv = {game.string(), "60"}});
  std::vector<std::string> as_player = kAsNobody;
  as_player.insert(as_player.end(), {game.string(), "60"});
  auto players = ChildProcess::start({.argv = as_player});
  auto desktop = start_desktop(kAsNobody);
  ASSERT_TRUE(desktop->wait_for("Opening interface: http://127.0.0.1:4545", 20s)) << desktop->output();

  const std::string players_pid = "\"pid\":" + std::to_string(players->pid());
  std::string games;
  for (int i = 0; i < 100 && games.find(players_pid) == std::string::npos; ++i) {
    games = curl({"http://127.0.0.1:4545/api/games"});
    if (games.find(players_pid) == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(games.find(players_pid), std::string::npos) << games;
  EXPECT_EQ(games.find("\"pid\":" + std::to_string(others->pid())), std::string::npos) << games;
  // Root may call the player's page, the player too; another user may not.
  EXPECT_EQ(status_code({"http://127.0.0.1:4545/api/status"}, kAsNobody), "200");
  EXPECT_EQ(status_code({"http://127.0.0.1:4545/api/status"}, {"setpriv", "--reuid=65533", "--regid=65533",
                                                               "--clear-groups"}),
            "403");
}

TEST_F(DesktopProgram, PortHeldByAnotherUserEndsTheStart) {
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                           "import socket, time\n"
                           "s = socket.socket()\n"
                           "s.bind(('127.0.0.1', 4545))\n"
                           "s.listen()\n"
                           "print('ready', flush=True)\n"
                           "time.sleep(60)\n"});
  auto squatter = ChildProcess::start({.argv = argv, .netns = ns_});
  ASSERT_TRUE(squatter->wait_for("ready", 10s)) << squatter->output();

  auto desktop = start_desktop();
  const auto status = desktop->wait_exit(20s);
  ASSERT_TRUE(status) << desktop->output();
  EXPECT_EQ(*status, 1) << desktop->output();
  EXPECT_NE(desktop->output().find(
                "ERROR kestrune_desktop: Port 4545 is held by a program of another user (uid 65534): not opening its page"),
            std::string::npos)
      << desktop->output();
  EXPECT_EQ(commands().find("xdg-open"), std::string::npos) << commands();
}

}  // namespace
}  // namespace kestrune
