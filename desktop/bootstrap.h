#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_runner.h"
#include "desktop/daemon_client.h"

namespace kestrune::desktop {

// Starts a program in the background with the desktop's standard streams and does not wait
// for it; false when it could not be started.
using Spawner = std::function<bool(const std::vector<std::string>& argv)>;
Spawner system_spawner();

// Runs a program with the desktop's standard streams and waits for it to end, so that a
// password prompt it shows reaches the player's terminal; false when it could not be started.
using AttachedRunner = std::function<bool(const std::vector<std::string>& argv)>;
AttachedRunner system_attached_runner();

struct BootstrapOptions {
  std::shared_ptr<base::CommandRunner> runner;  // commands that are waited for
  Spawner spawn;                                // commands that are not
  AttachedRunner run_attached;                  // waited for, with the desktop's streams
  std::function<bool(const std::filesystem::path&)> exists = path_exists;
  std::function<void(std::chrono::milliseconds)> sleep;  // a plain blocking sleep by default
  bool is_root = false;
  bool graphical_session = false;  // DISPLAY or WAYLAND_DISPLAY set
  // This program's executable; none when it cannot be found.
  std::optional<std::filesystem::path> own_executable;
  std::filesystem::path system_socket_path = kSystemSocketPath;
  std::vector<std::filesystem::path> installed_daemons = {"/usr/bin/kestrune-daemon",
                                                          "/usr/local/bin/kestrune-daemon"};
};

// Finds the daemon or starts it: through systemd when the unit is installed, otherwise the
// daemon program next to this one or in the system directories, through pkexec for a player in
// a graphical session. Never fails; a daemon that does not come up shows later as request errors.
void bootstrap_daemon(const BootstrapOptions& options);

}  // namespace kestrune::desktop
