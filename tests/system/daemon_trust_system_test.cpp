// The root daemon against another local user, as an attacker on the same machine would try it.
// The test re-runs itself in private pid, mount, cgroup and network namespaces: a tmpfs /run
// with a login-session directory for an ordinary uid, cgroup2 at /sys/fs/cgroup, and a stand-in
// tun_ks0 that the policy route can name. The relays are configured but unreachable: the
// namespace has no route out, so nothing leaves it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/unix_line.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::run_command;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kInsideVar = "KS_DAEMON_TRUST_INSIDE";
constexpr uid_t kUser = 65533;  // an ordinary user with a login session
const std::string kSocket = "/run/kestrune.sock";
const std::string kStateFile = "/run/kestrune/daemon-state.json";
const std::string kRelayA = "198.51.100.10";

// One request on a fresh connection made by `uid`; the reply line.
std::string ask_as(uid_t uid, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const auto reply = kestrune::testing::ask_unix_line(kSocket, request);
    (void)!::write(out[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return reply;
}

std::string cgroup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "?";
}

std::string shell(const std::string& command) { return run_command({"sh", "-c", command}).output; }

std::unique_ptr<ChildProcess> start_daemon(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{KESTRUNE_DAEMON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::start({.argv = argv,
                              .env = {{"RELAY_SERVER_A", kRelayA + ":443"},
                                      {"RELAY_SERVER_B", "198.51.100.11:443"},
                                      {"RELAY_PUBLIC_KEY", std::string(64, 'a')},
                                      {"KESTRUNE_LOG", "info"},
                                      {"NO_COLOR", "1"}},
                              .unset_env = {"RELAY_SERVER", "XDG_RUNTIME_DIR"}});
}

// Runs this test again inside the private namespaces and checks that it passed there; the
// reason when it cannot run.
std::optional<std::string> run_inside(const std::string& name) {
  if (::geteuid() != 0) return "needs root for private pid, mount, cgroup and network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
  if (run_command({"iptables", "--version"}).status != 0) return "iptables is not installed";
  const auto self = fs::read_symlink("/proc/self/exe").string();
  const auto result = run_command({"env", std::string(kInsideVar) + "=1", "unshare", "--pid", "--fork", "--mount-proc",
                                   "--mount", "--cgroup", "--net", "--propagation", "private", self,
                                   "--gtest_filter=" + name},
                                  120s);
  std::printf("%s", result.output.c_str());
  if (result.output.find("unshare: ") != std::string::npos) return "unshare cannot make the private namespaces here";
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
  return std::nullopt;
}

// The world inside: /run, the user's session directory, cgroup2 and the stand-in device.
void build_world() {
  const std::string user = std::to_string(kUser);
  const auto made = run_command(
      {"sh", "-c",
       "set -e; mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p /run/user/" + user + "; chown " + user + " /run/user/" +
           user + "; mount -t cgroup2 none /sys/fs/cgroup; ip link set lo up; ip tuntap add tun_ks0 mode tun;"
           " ip addr add 198.18.0.2/24 dev tun_ks0; ip link set tun_ks0 up"});
  ASSERT_EQ(made.status, 0) << made.output;
}

TEST(DaemonTrust, AnotherUserCannotSteerWhatIsNotItsOwnNorBreakTheUndo) {
  if (std::getenv(kInsideVar) == nullptr) {
    if (auto why = run_inside("DaemonTrust.AnotherUserCannotSteerWhatIsNotItsOwnNorBreakTheUndo")) GTEST_SKIP() << *why;
    return;
  }
  build_world();
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon->wait_for("IPC Socket listening on " + kSocket, 10s)) << daemon->output();
  ASSERT_THAT(ask_as(kUser, R"({"cmd":"SET_OPTIMIZATION","enabled":true})"), HasSubstr("\"optimization_active\":true"));

  // 1. Processes: the user names init, the daemon, a process of root and one of its own.
  auto root_process = ChildProcess::start({.argv = {"sleep", "60"}});
  auto user_process = ChildProcess::start(
      {.argv = {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                "sleep", "60"}});
  std::this_thread::sleep_for(100ms);  // setpriv has become sleep
  const std::string pids = "[1," + std::to_string(daemon->pid()) + "," + std::to_string(root_process->pid()) + "," +
                           std::to_string(user_process->pid()) + "]";
  EXPECT_THAT(ask_as(kUser, R"({"cmd":"SYNC_GAME_PIDS","pids":)" + pids + "}"),
              HasSubstr("\"message\":\"Game processes synchronized\""));
  EXPECT_EQ(cgroup_of(user_process->pid()), "/kestrune-game");
  EXPECT_NE(cgroup_of(1), "/kestrune-game");
  EXPECT_NE(cgroup_of(daemon->pid()), "/kestrune-game");
  EXPECT_NE(cgroup_of(root_process->pid()), "/kestrune-game");
  EXPECT_TRUE(daemon->wait_for("Not moving 3 process(es) into the game cgroup", 5s)) << daemon->output();
  struct stat st {};
  ASSERT_EQ(::stat("/sys/fs/cgroup/kestrune-game", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nobody but root can make a cgroup below it, which would keep it from being removed.
  EXPECT_NE(run_command({"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                         "--clear-groups", "mkdir", "/sys/fs/cgroup/kestrune-game/child"})
                .status,
            0);

  // 2. Routes: a relay, special addresses and this machine's own address are never routed.
  EXPECT_THAT(ask_as(kUser, R"({"cmd":"SYNC_ROUTES","ips":[")" + kRelayA +
                                R"(","127.0.0.1","0.0.0.0","224.0.0.1","255.255.255.255","169.254.1.1",)"
                                R"("198.18.0.2","203.0.113.5"]})"),
              HasSubstr(R"("routed_ips":["203.0.113.5"])"));
  const auto routes = shell("ip route show");
  EXPECT_THAT(routes, HasSubstr("203.0.113.5 dev tun_ks0"));
  EXPECT_THAT(routes, Not(HasSubstr(kRelayA)));

  // Ports: the tunnel's own sockets are never marked.
  std::string own_port;
  for (int i = 0; i < 100 && own_port.empty(); ++i) {
    own_port = shell("ss -u -a -n -p | grep 'pid=" + std::to_string(daemon->pid()) +
                     ",' | awk '{ n = split($4, a, \":\"); print a[n]; exit }'");
    while (!own_port.empty() && own_port.back() == '\n') own_port.pop_back();
    if (own_port.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(own_port.empty()) << shell("ss -u -a -n -p");
  ask_as(kUser, R"({"cmd":"SYNC_GAME_PORTS","ports":[)" + own_port + ",27015]}");
  const auto mangle = shell("iptables-save -t mangle");
  EXPECT_THAT(mangle, HasSubstr("--sport 27015 "));
  EXPECT_THAT(mangle, Not(HasSubstr("--sport " + own_port + " "))) << mangle;

  // 3. A second daemon, and a cleanup, while this one runs: both touch nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--cleanup"}}) {
    auto second = start_daemon(args);
    EXPECT_EQ(second->wait_exit(15s), 1) << second->output();
    EXPECT_THAT(second->output(), HasSubstr("another kestrune-daemon is already running"));
  }
  EXPECT_TRUE(fs::exists(kSocket));
  EXPECT_THAT(shell("iptables-save -t mangle"), HasSubstr("--sport 27015 "));
  EXPECT_THAT(shell("cat " + kStateFile), HasSubstr("27015"));

  // 4. The descriptors run out while optimization is switched off: the reply is as usual, the
  // rules stay on file with an ERROR, and the next request removes them.
  kestrune::testing::UnixLineClient held(kSocket);
  held.send(R"({"cmd":"PING"})" "\n");
  ASSERT_TRUE(held.line());
  // A limit below what is open: the descriptors it has stay usable, no new one can be made.
  const auto daemon_pid = std::to_string(daemon->pid());
  const std::string exhausted = "4";
  // Only the soft limit moves: raising a hard limit again needs a capability a container may lack.
  auto hard = run_command({"prlimit", "--pid", daemon_pid, "--nofile", "--noheadings", "--output", "HARD"}).output;
  while (!hard.empty() && (hard.back() == '\n' || hard.back() == ' ')) hard.pop_back();
  ASSERT_EQ(run_command({"prlimit", "--pid", daemon_pid, "--nofile=" + exhausted + ":"}).status, 0);
  held.send(R"({"cmd":"SET_OPTIMIZATION","enabled":false})" "\n");
  EXPECT_THAT(held.line().value_or(""), HasSubstr("\"message\":\"Optimization set to false\""));
  ASSERT_EQ(run_command({"prlimit", "--pid", daemon_pid, "--nofile=" + hard + ":"}).status, 0);
  EXPECT_TRUE(daemon->wait_for("ERROR", 5s)) << daemon->output();
  // Without descriptors the file cannot even be rewritten: it still lists what is left.
  const auto kept = shell("cat " + kStateFile);
  EXPECT_THAT(kept, HasSubstr("27015"));
  EXPECT_THAT(kept, HasSubstr("203.0.113.5"));
  EXPECT_THAT(shell("iptables-save -t mangle"), HasSubstr("--sport 27015 "));

  EXPECT_THAT(ask_as(kUser, R"({"cmd":"PING"})"), HasSubstr("PONG"));
  EXPECT_FALSE(fs::exists(kStateFile)) << shell("cat " + kStateFile);
  EXPECT_THAT(shell("iptables-save -t mangle"), Not(HasSubstr("MARK")));
  EXPECT_THAT(shell("ip rule show"), Not(HasSubstr("fwmark 0x100")));
  EXPECT_THAT(shell("ip route show"), Not(HasSubstr("203.0.113.5")));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/kestrune-game"));
  EXPECT_EQ(cgroup_of(user_process->pid()), "/");

  // 5. After a clean stop the next start finds nothing left behind.
  daemon->send_signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(15s), 0) << daemon->output();
  auto next = start_daemon();
  ASSERT_TRUE(next->wait_for("IPC Socket listening on " + kSocket, 10s)) << next->output();
  EXPECT_THAT(next->output(), Not(HasSubstr("changes left by an earlier daemon")));
  EXPECT_THAT(ask_as(0, R"({"cmd":"PING"})"), HasSubstr("PONG"));  // answering: its signal handlers are in place
  next->send_signal(SIGTERM);
  EXPECT_EQ(next->wait_exit(15s), 0) << next->output();
}

}  // namespace
