#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/command_runner.h"
#include "client/session.h"
#include "control/daemon_socket.h"

namespace kestrune::cli {

struct Check {
  enum class Mark : std::uint8_t { Pass, Fail, Skip };
  Mark mark = Mark::Pass;
  std::string text;  // what was found
  std::string fix;   // one sentence, for Fail; the reason, for Skip
  bool needed = true;  // a game cannot be carried without it
};

// Where the daemon's service reads its settings; the tunnel's variables set in this process
// come first, as they do for a daemon that the player starts.
inline const std::filesystem::path kDaemonEnvironmentFile = "/etc/kestrune/daemon.env";

struct DoctorOptions {
  std::filesystem::path tun_device = "/dev/net/tun";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  bool is_root = false;
  std::shared_ptr<base::CommandRunner> runner;
  // Where programs are looked for; nothing: this process's PATH.
  std::optional<std::string> search_path;
  std::filesystem::path socket_path;
  std::filesystem::path system_socket_path = control::kSystemSocketPath;
  client::TunnelEnvironment tunnel;
  client::RelayDiscovery discovery;
  int probe_attempts = 3;
  std::chrono::milliseconds probe_timeout{1000};
  std::chrono::milliseconds daemon_timeout{3000};
};

// The tunnel's variables from an environment file's text (KEY=VALUE lines, "#" comments,
// optional quotes), each replaced by the one of `process` where that is set.
client::TunnelEnvironment merge_tunnel_environment(std::string_view env_file_text,
                                                   const client::TunnelEnvironment& process);

// Every check, in the order they are shown.
asio::awaitable<std::vector<Check>> run_doctor(DoctorOptions options);

// One line per check: "✓ text", "✗ text: fix", "· text: reason".
std::string render_checks(const std::vector<Check>& checks);
// 0 when every needed check passed or was skipped, 1 otherwise.
int doctor_exit_status(const std::vector<Check>& checks);

}  // namespace kestrune::cli
