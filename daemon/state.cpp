#include "daemon/state.h"

#include <unistd.h>

namespace kestrune::daemon {

std::shared_ptr<DaemonState> make_daemon_state() {
  return std::make_shared<DaemonState>(base::system_command_runner(), ::geteuid() == 0);
}

}  // namespace kestrune::daemon
