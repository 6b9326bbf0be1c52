#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::control {

// Where a daemon that does not run as root listens, and so where the desktop and the terminal
// command look for it: <XDG_RUNTIME_DIR>/kestrune.sock, or /tmp/kestrune.sock when the variable
// is unset, empty or relative (a relative one would name another place in each working
// directory). `xdg_runtime_dir` is the variable read as text: a value that is not UTF-8 is unset.
std::filesystem::path user_socket_path(const std::optional<std::string>& xdg_runtime_dir);

}  // namespace kestrune::control
