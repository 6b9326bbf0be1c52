/*
 * Chooses the per-user control socket path: inside an absolute runtime directory, otherwise a
 * fixed /tmp path.
 */
#include "control/socket_path.h"

namespace kestrune::control {

std::filesystem::path user_socket_path(const std::optional<std::string>& xdg_runtime_dir) {
  if (xdg_runtime_dir && std::filesystem::path(*xdg_runtime_dir).is_absolute()) {
    return std::filesystem::path(*xdg_runtime_dir) / "kestrune.sock";
  }
  return "/tmp/kestrune.sock";
}

}  // namespace kestrune::control
