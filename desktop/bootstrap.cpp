/*
 * Makes sure the daemon's socket exists before the desktop talks to it. If the socket is already
 * there it returns at once. Otherwise it tries systemd: a unit that is active is only waited for,
 * and one that is installed but stopped is started. If that does not bring the socket up, it falls
 * back to a daemon binary beside this program or in the installed paths. Missing option hooks are
 * first filled with system versions, so tests can replace each step.
 */
#include "desktop/bootstrap.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/log.h"

// Passed to posix_spawnp so children get this process's environment.
extern char** environ;

namespace kestrune::desktop {
namespace {

constexpr const char* kUnit = "kestrune-daemon.service";

// A command that could not be run counts the same as a non-zero exit status.
bool exits_zero(base::CommandRunner& runner, const std::vector<std::string>& argv) {
  const auto result = runner.run(argv);
  return result && result->exit_status == 0;
}

// Polls for the socket; true as soon as it is there.
bool wait_for_socket(const BootstrapOptions& o, int checks, std::chrono::milliseconds gap) {
  for (int i = 0; i < checks; ++i) {
    if (o.exists(o.system_socket_path)) return true;
    o.sleep(gap);
  }
  return false;
}

void standalone_start(const BootstrapOptions& o) {
  const auto log = base::logger("kestrune_desktop::bootstrap");
  std::vector<std::filesystem::path> candidates;
  // The binary beside this program is tried first, then the installed paths in order; with no
  // known executable, the relative path resolves against the working directory.
  candidates.push_back(o.own_executable ? o.own_executable->parent_path() / "kestrune-daemon"
                                        : std::filesystem::path("./kestrune-daemon"));
  candidates.insert(candidates.end(), o.installed_daemons.begin(), o.installed_daemons.end());
  std::optional<std::filesystem::path> daemon;
  for (const auto& c : candidates) {
    if (o.exists(c)) {
      daemon = c;
      break;
    }
  }
  if (!daemon) {
    log->warn("Could not locate kestrune-daemon binary");
    return;
  }
  log->info("Spawning standalone elevated daemon: {}", daemon->string());
  // Whether spawn succeeded is not checked; only the socket poll below decides the log line.
  if (o.is_root) {
    o.spawn({daemon->string()});
  } else if (o.graphical_session) {
    o.spawn({"pkexec", daemon->string()});
  } else {
    log->warn("Daemon is not running and user is not root. Please run: sudo kestrune-daemon");
  }
  if (wait_for_socket(o, 25, std::chrono::milliseconds(100))) {
    log->info("Daemon socket detected via standalone binary!");
  }
}

// Starts argv with this process's standard streams; the child's pid, or nothing.
std::optional<pid_t> spawn_inheriting(const std::vector<std::string>& argv) {
  // An empty argv has no program name for args[0], so nothing is started.
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keep the listening socket and other descriptors out of long-lived children.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, not errno.
  if (rc != 0) return std::nullopt;
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait; any other error ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Spawner system_spawner() {
  return [](const std::vector<std::string>& argv) {
    const auto pid = spawn_inheriting(argv);
    if (!pid) return false;
    // Not waited for, but reaped when it ends so no zombie is left.
    std::thread([pid = *pid] { reap(pid); }).detach();
    return true;
  };
}

AttachedRunner system_attached_runner() {
  return [](const std::vector<std::string>& argv) {
    const auto pid = spawn_inheriting(argv);
    if (!pid) return false;
    reap(*pid);
    return true;
  };
}

void bootstrap_daemon(const BootstrapOptions& options) {
  BootstrapOptions o = options;
  // Defaults go into a copy, leaving the caller's options unchanged.
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!o.runner) o.runner = base::system_command_runner();
  if (!o.spawn) o.spawn = system_spawner();
  if (!o.run_attached) o.run_attached = system_attached_runner();
  const auto log = base::logger("kestrune_desktop::bootstrap");

  // An existing socket means no systemctl call and no spawn.
  if (o.exists(o.system_socket_path)) return;

  // If systemctl cannot run at all, the systemd steps are skipped and the standalone start
  // follows.
  if (exits_zero(*o.runner, {"systemctl", "--version"})) {
    if (exits_zero(*o.runner, {"systemctl", "is-active", "--quiet", kUnit})) {
      // The unit is already active: wait up to 20 × 50 ms = 1 s and return whatever the result.
      wait_for_socket(o, 20, std::chrono::milliseconds(50));
      return;
    }
    // systemctl cat succeeds only when the unit file is installed.
    if (exits_zero(*o.runner, {"systemctl", "cat", kUnit})) {
      log->info("Attempting to start kestrune-daemon.service via systemctl...");
      if (!o.is_root && o.graphical_session) {
        o.spawn({"pkexec", "systemctl", "start", kUnit});
      } else {
        // Waited for, with the terminal's streams: without a display, systemctl asks for the
        // password there; with its input shut it could only fail.
        (void)o.run_attached({"systemctl", "start", kUnit});
      }
      // If no socket appears within about 2.5 s, control falls through to the standalone start.
      if (wait_for_socket(o, 25, std::chrono::milliseconds(100))) {
        log->info("Daemon socket detected via systemd!");
        return;
      }
    }
  }
  standalone_start(o);
}

}  // namespace kestrune::desktop
