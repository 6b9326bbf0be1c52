#include <unistd.h>

#include <fstream>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/profile.h"
#include "cli/cli.h"
#include "client/env_text.h"
#include "control/daemon_socket.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  // The screen is the output; the libraries' log lines only when asked for.
  if (base::env_var(std::string(base::profile::kLogEnv).c_str())) base::install_logging_or_exit("kestrune");

  cli::CliOptions options;
  options.args.assign(argv + 1, argv + argc);
  auto runtime_dir = base::env_var("XDG_RUNTIME_DIR");
  // Read as the daemon and the desktop read it, so that all three name the same socket.
  if (runtime_dir && !client::is_valid_utf8(*runtime_dir)) runtime_dir.reset();
  options.socket_path = control::choose_socket_path(runtime_dir);

  auto& doctor = options.doctor;
  doctor.is_root = ::geteuid() == 0;
  doctor.socket_path = options.socket_path;
  std::string env_file;
  if (std::ifstream in(cli::kDaemonEnvironmentFile, std::ios::binary); in) {
    env_file.resize(64 * 1024);
    in.read(env_file.data(), static_cast<std::streamsize>(env_file.size()));
    env_file.resize(static_cast<std::size_t>(in.gcount()));
  }
  doctor.tunnel = cli::merge_tunnel_environment(env_file, client::TunnelEnvironment::from_environment());
  return cli::run(std::move(options));
}
