// kestrune-daemon: the privileged service that owns the tunnel, the steering rules and the
// system DNS redirection, driven over its control socket.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "client/env_text.h"
#include "daemon/recovery.h"
#include "daemon/server.h"
#include "daemon/state.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  base::install_logging_or_exit("kestrune-daemon");
  // The service's ExecStopPost: undo what a daemon that died without its shutdown left behind.
  if (argc > 1 && std::string_view(argv[1]) == "--cleanup") return daemon::run_cleanup_command();
  const auto log = base::logger("kestrune_daemon");
  log->info("Starting Kestrune System Daemon (PID: {})", ::getpid());
  auto state = daemon::make_daemon_state();
  log->info("Running as root/elevated: {}", state->is_root);
  daemon::start_recovery_journal(*state);
  const auto path = daemon::socket_path(state->is_root, client::env_text("XDG_RUNTIME_DIR"));
  if (auto r = daemon::run_daemon(state, path); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
