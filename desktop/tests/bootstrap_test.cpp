/*
 * Drives bootstrap_daemon against a scripted system to pin down how the desktop gets the daemon
 * running. An existing socket ends the bootstrap at once, and an active systemd unit is only
 * waited for. An installed unit is started through systemctl; otherwise a daemon binary is located
 * and spawned, through pkexec unless running as root. ScriptedSystem stands behind the runner and
 * every option callback: it records the commands run, spawned and attached, counts socket checks
 * and sums sleeps instead of sleeping, so each test can assert exact commands and the total wait.
 * The last test drives the real attached runner with the process's standard streams swapped for
 * pipes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop/bootstrap.h"
#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

using Argv = std::vector<std::string>;

// Scripted system: exit statuses per command, a socket that appears after a number of checks
// (or never), files that exist, and the time slept.
class ScriptedSystem : public base::CommandRunner {
 public:
  // run answers from this map, and a command missing from it gets the error an absent program
  // gives. An empty map therefore acts as a system without systemctl.
  std::map<Argv, int> exit_status;  // commands not listed cannot be started
  std::vector<Argv> ran;
  // Commands started without waiting for them, as opposed to attached ones.
  std::vector<Argv> spawned;
  std::vector<Argv> attached;  // waited for with the desktop's own streams
  std::set<std::filesystem::path> files;
  // Socket checks up to this count report the socket absent and later ones report it present; 0
  // makes the very first check see it.
  int socket_after_checks = -1;  // -1: never
  int socket_checks = 0;
  std::chrono::milliseconds slept{0};
  // When set, each spawn moves socket_after_checks so the socket appears after this many more
  // checks. With 2, the first two checks after a spawn fail and the third finds it.
  int socket_after_spawn = -1;   // socket shows up this many checks after a spawn

  tl::expected<base::CommandResult, std::string> run(const Argv& argv) override {
    ran.push_back(argv);
    const auto it = exit_status.find(argv);
    if (it == exit_status.end()) return tl::unexpected(std::string("No such file or directory"));
    return base::CommandResult{it->second, ""};
  }

  // self is the shared pointer that becomes the runner, while the callbacks capture raw this, so
  // this ScriptedSystem must outlive the returned options.
  BootstrapOptions options(std::shared_ptr<ScriptedSystem> self) {
    BootstrapOptions o;
    o.runner = self;
    o.spawn = [this](const Argv& argv) {
      spawned.push_back(argv);
      if (socket_after_spawn >= 0) socket_after_checks = socket_checks + socket_after_spawn;
      return true;
    };
    o.run_attached = [this](const Argv& argv) {
      attached.push_back(argv);
      return true;
    };
    o.exists = [this](const std::filesystem::path& p) {
      // Only the system socket path is counted; every other path is answered from files.
      if (p == "/run/kestrune.sock") {
        ++socket_checks;
        return socket_after_checks >= 0 && socket_checks > socket_after_checks;
      }
      return files.contains(p);
    };
    o.sleep = [this](std::chrono::milliseconds d) { slept += d; };
    o.own_executable = "/opt/kestrune/bin/kestrune-desktop";
    return o;
  }
};

const Argv kVersion{"systemctl", "--version"};
const Argv kIsActive{"systemctl", "is-active", "--quiet", "kestrune-daemon.service"};
const Argv kCat{"systemctl", "cat", "kestrune-daemon.service"};
const Argv kStart{"systemctl", "start", "kestrune-daemon.service"};
const Argv kPkexecStart{"pkexec", "systemctl", "start", "kestrune-daemon.service"};

TEST(Bootstrap, SocketPresentRunsNothing) {
  auto sys = std::make_shared<ScriptedSystem>();
  sys->socket_after_checks = 0;
  // The socket is seen on the very first check, so even the scripted systemctl answers go unused.
  sys->exit_status = {{kVersion, 0}, {kIsActive, 0}};
  auto o = sys->options(sys);
  o.graphical_session = true;
  bootstrap_daemon(o);
  EXPECT_TRUE(sys->ran.empty());
  EXPECT_TRUE(sys->spawned.empty());
  EXPECT_EQ(sys->slept.count(), 0);
}

// With no socket and an active unit, the bootstrap only polls. It makes exactly the version and
// is-active calls, sleeps one second in total, spawns nothing and logs nothing.
TEST(Bootstrap, ActiveUnitWaitsAboutASecondAndStops) {
  auto sys = std::make_shared<ScriptedSystem>();
  sys->exit_status = {{kVersion, 0}, {kIsActive, 0}};
  sys->files = {"/opt/kestrune/bin/kestrune-daemon"};
  testing::LogCapture logs;
  bootstrap_daemon(sys->options(sys));
  EXPECT_EQ(sys->ran, (std::vector<Argv>{kVersion, kIsActive}));
  EXPECT_EQ(sys->slept, std::chrono::milliseconds(1000));
  EXPECT_TRUE(sys->spawned.empty()) << "no standalone start after an active unit";
  EXPECT_EQ(logs.text(), "");
}

TEST(Bootstrap, ActiveUnitStopsWaitingWhenTheSocketAppears) {
  auto sys = std::make_shared<ScriptedSystem>();
  sys->exit_status = {{kVersion, 0}, {kIsActive, 0}};
  sys->socket_after_checks = 4;  // the first check (before systemctl) and three while waiting
  bootstrap_daemon(sys->options(sys));
  // Checks 2 to 4 fail and the fifth succeeds, and the total wait falls from 1000 ms to 150 ms, so
  // polling stops at the first check that sees the socket.
  EXPECT_EQ(sys->slept, std::chrono::milliseconds(150));
}

// attached and spawned are the exact command lists expected. logs must appear in this order,
// though other lines may come between them.
struct PathCase {
  const char* what;
  bool root;
  bool graphical;
  std::vector<Argv> attached;
  std::vector<Argv> spawned;
  std::vector<std::string> logs;
};

TEST(Bootstrap, InstalledUnitThatNeverStartsFallsThroughToStandalone) {
  const std::string daemon = "/opt/kestrune/bin/kestrune-daemon";
  const PathCase cases[] = {
      {"player in a graphical session", false, true, {}, {kPkexecStart, {"pkexec", daemon}},
       {"INFO kestrune_desktop::bootstrap: Attempting to start kestrune-daemon.service via systemctl...",
        "INFO kestrune_desktop::bootstrap: Spawning standalone elevated daemon: " + daemon}},
      {"player without a graphical session", false, false, {kStart}, {},
       {"INFO kestrune_desktop::bootstrap: Attempting to start kestrune-daemon.service via systemctl...",
        "INFO kestrune_desktop::bootstrap: Spawning standalone elevated daemon: " + daemon,
        "WARN kestrune_desktop::bootstrap: Daemon is not running and user is not root. Please run: sudo kestrune-daemon"}},
      {"root in a graphical session", true, true, {kStart}, {{daemon}},
       {"INFO kestrune_desktop::bootstrap: Attempting to start kestrune-daemon.service via systemctl...",
        "INFO kestrune_desktop::bootstrap: Spawning standalone elevated daemon: " + daemon}},
  };
  for (const auto& c : cases) {
    auto sys = std::make_shared<ScriptedSystem>();
    // is-active exits non-zero so the unit counts as inactive, cat succeeds so it counts as
    // installed, and start fails. The socket never appears.
    sys->exit_status = {{kVersion, 0}, {kIsActive, 3}, {kCat, 0}, {kStart, 1}};
    sys->files = {daemon, "/usr/bin/kestrune-daemon"};
    auto o = sys->options(sys);
    o.is_root = c.root;
    o.graphical_session = c.graphical;
    testing::LogCapture logs;
    bootstrap_daemon(o);
    EXPECT_EQ(sys->ran, (std::vector<Argv>{kVersion, kIsActive, kCat})) << c.what;
    EXPECT_EQ(sys->attached, c.attached) << c.what;
    EXPECT_EQ(sys->spawned, c.spawned) << c.what;
    EXPECT_EQ(sys->slept, std::chrono::milliseconds(5000)) << c.what << ": two waits of 25 x 100 ms";
    std::string expected;
    const std::string text = logs.text();
    std::size_t at = 0;
    for (const auto& line : c.logs) {
      // Searching from the previous match makes each expected line count only if it comes after
      // the one before it.
      at = text.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.what << ": missing or out of order: " << line << "\n" << text;
      if (at == std::string::npos) break;
    }
    // The socket never appears, so no success line may be logged.
    EXPECT_EQ(text.find("detected"), std::string::npos) << c.what;
    // pkexec may only be launched through spawn, never through the blocking runner.
    for (const auto& argv : sys->ran) EXPECT_NE(argv[0], "pkexec");
    // Without a graphical session, pkexec must not be spawned at all.
    if (!c.graphical) {
      for (const auto& argv : sys->spawned) EXPECT_NE(argv[0], "pkexec") << c.what;
    }
  }
}

TEST(Bootstrap, SocketDetectedViaSystemdEndsTheBootstrap) {
  auto sys = std::make_shared<ScriptedSystem>();
  // start succeeds and the socket appears on the fourth check, during the wait after systemctl
  // start, so no standalone daemon is spawned.
  sys->exit_status = {{kVersion, 0}, {kIsActive, 3}, {kCat, 0}, {kStart, 0}};
  sys->files = {"/opt/kestrune/bin/kestrune-daemon"};
  sys->socket_after_checks = 3;
  testing::LogCapture logs;
  bootstrap_daemon(sys->options(sys));
  EXPECT_EQ(sys->ran, (std::vector<Argv>{kVersion, kIsActive, kCat}));
  EXPECT_EQ(sys->attached, (std::vector<Argv>{kStart})) << "systemctl start may ask for a password on the terminal";
  EXPECT_TRUE(sys->spawned.empty());
  EXPECT_NE(logs.text().find("INFO kestrune_desktop::bootstrap: Daemon socket detected via systemd!"), std::string::npos);
}

// Each case reaches the standalone path a different way. socket_after_spawn = 2 makes the socket
// appear shortly after a spawn, so a found binary ends in detection.
TEST(Bootstrap, StandaloneStartWithoutSystemd) {
  struct Case {
    const char* what;
    std::map<Argv, int> systemd;
    std::set<std::filesystem::path> files;
    std::optional<std::filesystem::path> own;
    std::vector<Argv> spawned;
    std::string log;
  };
  // The first case shows a binary beside own_executable wins over one in /usr/bin. The third shows
  // that without an own path, ./kestrune-daemon is tried. The last shows that nothing is spawned
  // when no candidate exists.
  const Case cases[] = {
      {"systemctl missing, daemon next to the program", {}, {"/opt/kestrune/bin/kestrune-daemon", "/usr/bin/kestrune-daemon"},
       "/opt/kestrune/bin/kestrune-desktop", {{"pkexec", "/opt/kestrune/bin/kestrune-daemon"}},
       "Daemon socket detected via standalone binary!"},
      {"systemctl fails, daemon in /usr/local/bin", {{kVersion, 1}}, {"/usr/local/bin/kestrune-daemon"},
       "/opt/kestrune/bin/kestrune-desktop", {{"pkexec", "/usr/local/bin/kestrune-daemon"}},
       "Spawning standalone elevated daemon: /usr/local/bin/kestrune-daemon"},
      {"unit not installed, own path unknown", {{kVersion, 0}, {kIsActive, 3}, {kCat, 1}}, {"./kestrune-daemon"},
       std::nullopt, {{"pkexec", "./kestrune-daemon"}}, "Spawning standalone elevated daemon: ./kestrune-daemon"},
      {"no daemon anywhere", {}, {}, "/opt/kestrune/bin/kestrune-desktop", {},
       "WARN kestrune_desktop::bootstrap: Could not locate kestrune-daemon binary"},
  };
  for (const auto& c : cases) {
    auto sys = std::make_shared<ScriptedSystem>();
    sys->exit_status = c.systemd;
    sys->files = c.files;
    sys->socket_after_spawn = 2;
    auto o = sys->options(sys);
    o.own_executable = c.own;
    o.graphical_session = true;
    testing::LogCapture logs;
    bootstrap_daemon(o);
    EXPECT_EQ(sys->spawned, c.spawned) << c.what;
    EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.what << "\n" << logs.text();
    // Even on these fallback paths, only systemctl goes through run; the daemon itself is only
    // ever spawned.
    for (const auto& argv : sys->ran) EXPECT_EQ(argv[0], "systemctl") << c.what;
  }
}


// The program reads the desktop's standard input and writes to its output, as a password
// prompt on the player's terminal does; and the runner returns only once it has ended.
TEST(Bootstrap, AttachedRunnerSharesTheDesktopsStreamsAndWaits) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The input is written and the write end closed before the run, so read gets one line and then
  // end of file instead of blocking.
  ASSERT_EQ(::write(in[1], "secret\n", 7), 7);
  ::close(in[1]);
  // The real descriptors 0 and 1 are saved and restored afterwards, because the child must receive
  // the desktop's own streams, which are the pipes for the duration of the call.
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ::dup2(in[0], STDIN_FILENO);
  ::dup2(out[1], STDOUT_FILENO);
  // sleep 0.2 pushes the echo well after the start, so the output can already be in the pipe only
  // if the runner waited for the child to exit.
  const bool started = system_attached_runner()({"sh", "-c", "read answer; sleep 0.2; echo \"got $answer\""});
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  // Every write end of out is closed here, so the read below sees only what the child wrote.
  for (int fd : {saved_in, saved_out, in[0], out[1]}) ::close(fd);
  ASSERT_TRUE(started);
  // Non-blocking: what the program printed must be there already.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  char buffer[64] = {};
  // A non-blocking read of an empty pipe returns -1; that case maps to an empty string and fails
  // the comparison.
  const auto n = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "got secret\n");
  // A program that cannot be started makes the runner return false.
  EXPECT_FALSE(system_attached_runner()({"/nonexistent/systemctl"}));
}

}  // namespace
}  // namespace kestrune::desktop
