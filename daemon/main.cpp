// kestrune-daemon: the privileged service that owns the tunnel, the steering rules and the
// system DNS redirection, driven over its control socket.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "client/env_text.h"
#include "daemon/recovery.h"
#include "daemon/server.h"
#include "daemon/state.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  base::install_logging_or_exit("kestrune-daemon");
  const bool cleanup = argc > 1 && std::string_view(argv[1]) == "--cleanup";
  const bool is_root = ::geteuid() == 0;
  const auto path = daemon::socket_path(is_root, client::env_text("XDG_RUNTIME_DIR"));
  // Before anything is touched: a second instance must neither take over the socket nor undo
  // what the live daemon has changed.
  std::optional<daemon::InstanceLock> lock;
  if (!cleanup || is_root) {
    auto taken = daemon::InstanceLock::acquire(daemon::instance_lock_path(is_root, path));
    if (!taken) {
      std::fprintf(stderr, "Error: %s\n", taken.error().c_str());
      return 1;
    }
    lock.emplace(std::move(*taken));
  }
  // The service's ExecStopPost: undo what a daemon that died without its shutdown left behind,
  // its socket too. Holding the lock, no daemon serves that socket; left in place, it would pass
  // for a running daemon, and the desktop would never start one.
  if (cleanup) {
    std::error_code ignored;
    if (lock) std::filesystem::remove(path, ignored);
    return daemon::run_cleanup_command();
  }
  daemon::raise_descriptor_limit();
  const auto log = base::logger("kestrune_daemon");
  log->info("Starting Kestrune System Daemon (PID: {})", ::getpid());
  auto state = daemon::make_daemon_state();
  log->info("Running as root/elevated: {}", state->is_root);
  daemon::start_recovery_journal(*state);
  if (auto r = daemon::run_daemon(state, path); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
