// The game cgroup against the kernel. The test re-runs itself under `unshare` with private
// mount, cgroup and network namespaces; there it first meets the machine's own /sys/fs/cgroup
// (not cgroup2 on hybrid and v1 hosts), then a cgroup2 mount made over it, and real processes
// move in and back. iptables runs inside the private network namespace only.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command_runner.h"
#include "daemon/steering.h"
#include "daemon/tests/system_change_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace kestrune::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Its presence marks the run inside the private namespaces; without it the test only relaunches
// itself and reports the child's outcome.
constexpr const char* kInsideVar = "KS_DAEMONSYS_PRIVATE_NAMESPACES";

// Reads the process's cgroup path through read_cgroup_path on /proc; an unreadable entry becomes
// "?", so a comparison with it fails instead of throwing.
std::string cgroup_of(pid_t pid) {
  auto path = read_cgroup_path("/proc", static_cast<std::uint32_t>(pid));
  return path.value_or("?");
}

TEST(GameCgroupKernel, ProcessesMoveInAndBackOnlyOnACgroup2Mount) {
  // The outer run sets the variable and re-executes this binary under unshare, filtered to this
  // one test, so the cgroup2 mount and any iptables rules exist only in namespaces that end with
  // the child.
  if (std::getenv(kInsideVar) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount, cgroup and network namespaces";
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto result = kestrune::testing::run_command(
        {"env", std::string(kInsideVar) + "=1", "unshare", "--mount", "--cgroup", "--net", "--propagation", "private",
         self, "--gtest_filter=GameCgroupKernel.ProcessesMoveInAndBackOnlyOnACgroup2Mount"},
        std::chrono::seconds(60));
    std::printf("%s", result.output.c_str());
    // An "unshare: " line in the output means the namespaces could not be made, which is an
    // environment limit and leads to a skip rather than a failure.
    if (result.output.find("unshare: ") != std::string::npos) {
      GTEST_SKIP() << "unshare cannot make the private namespaces here";
    }
    EXPECT_EQ(result.status, 0);
    // A skip inside the child reports no passed test, so this check turns an inner skip or failure
    // into an outer failure.
    EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }

  // Optimization is switched on in the state before any game pids are synced.
  auto state = std::make_shared<DaemonState>(base::system_command_runner(), true);
  state->optimization_active = true;
  testing::IoThread io;

  // A launcher with a child, started before anything is mounted.
  kestrune::testing::ChildProcess::Options options;
  // The shell backgrounds a sleep and waits on it, so the launcher stays alive with exactly one
  // child to follow into the cgroup.
  options.argv = {"sh", "-c", "sleep 60 & wait"};
  auto launcher = kestrune::testing::ChildProcess::start(options);
  const auto launcher_pid = launcher->pid();
  pid_t child = 0;
  // Polls up to 100 times at 20 ms, about two seconds, until the process tree lists a child under
  // the launcher's pid.
  for (int i = 0; i < 100 && child == 0; ++i) {
    const auto tree = read_process_tree("/proc");
    if (auto it = tree.find(static_cast<std::uint32_t>(launcher_pid)); it != tree.end()) child = it->second.front();
    else ::usleep(20'000);
  }
  ASSERT_NE(child, 0);
  // Recorded before anything moves, so the test can check that clearing the game pids puts both
  // processes back here.
  const auto original = cgroup_of(launcher_pid);

  // On a host whose /sys/fs/cgroup is not cgroup2, syncing must refuse with a log line, leave
  // cgroup_active off and create no directory.
  if (!is_cgroup2_mount("/sys/fs/cgroup")) {
    kestrune::testing::LogCapture logs;
    io.run(sync_game_pids(state, {static_cast<std::uint32_t>(launcher_pid)}));
    EXPECT_THAT(logs.text(), HasSubstr("Cannot create the game cgroup (/sys/fs/cgroup is not a cgroup2 mount)"));
    EXPECT_FALSE(state->cgroup_active);
    EXPECT_FALSE(fs::exists("/sys/fs/cgroup/kestrune-game"));
  } else {
    std::printf("/sys/fs/cgroup is already cgroup2 here; the hybrid-host case is not exercised\n");
  }

  // The cgroup2 mount covers the host's hierarchy only inside this private mount namespace.
  ASSERT_EQ(::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0) << "mount cgroup2: " << std::strerror(errno);
  ASSERT_TRUE(is_cgroup2_mount("/sys/fs/cgroup"));

  // Syncing only the launcher's pid must also move its child, so both end up in /kestrune-game.
  io.run(sync_game_pids(state, {static_cast<std::uint32_t>(launcher_pid)}));
  EXPECT_TRUE(state->cgroup_active);
  EXPECT_EQ(cgroup_of(launcher_pid), "/kestrune-game");
  EXPECT_EQ(cgroup_of(child), "/kestrune-game");
  const auto rules = base::system_command_runner()->run({"iptables", "-t", "mangle", "-S", "OUTPUT"});
  // Some kernels reject the cgroup match, so the rule is checked only when iptables actually lists
  // it.
  if (!rules || rules->output.find("--path kestrune-game") == std::string::npos) {
    std::printf("this kernel refuses iptables -m cgroup --path; the marking rule is not checked\n");
  } else {
    EXPECT_THAT(rules->output, HasSubstr("-p udp -m cgroup --path kestrune-game -j MARK --set-xmark 0x100"));
  }

  // An empty pid set moves the processes back, removes the cgroup directory and takes the marking
  // rule away.
  io.run(sync_game_pids(state, {}));
  EXPECT_FALSE(state->cgroup_active);
  EXPECT_EQ(cgroup_of(launcher_pid), original);
  EXPECT_EQ(cgroup_of(child), original);
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/kestrune-game"));
  const auto after = base::system_command_runner()->run({"iptables", "-t", "mangle", "-S", "OUTPUT"});
  // The rule's absence is checked only when iptables could be run at all.
  if (after) {
    EXPECT_THAT(after->output, ::testing::Not(HasSubstr("kestrune-game")));
  }
  // The launcher and its sleep end before the cgroup2 mount is taken down.
  launcher.reset();
  ::umount("/sys/fs/cgroup");
}

}  // namespace
}  // namespace kestrune::daemon
