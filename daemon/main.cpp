// kestrune-daemon: the privileged service that owns the tunnel, the steering rules and the
// system DNS redirection, driven over its control socket.
#include "base/log.h"
#include "daemon/state.h"

int main() {
  kestrune::base::install_logging_or_exit("kestrune-daemon");
  auto state = kestrune::daemon::make_daemon_state();
  (void)state;
  return 0;
}
