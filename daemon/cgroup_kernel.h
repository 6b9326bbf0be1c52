#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace kestrune::daemon {

// The kernel interfaces the game cgroup goes through: the real ones by default; tests give a
// fixture /proc tree and a stand-in for the kernel's process moves.
struct CgroupKernel {
  std::filesystem::path proc_root = "/proc";
  // True when `dir` is a cgroup v2 mount. On hybrid or v1 hosts a "cgroup" made there is a plain
  // directory and writing cgroup.procs only creates a file, so nothing would really move.
  std::function<bool(const std::filesystem::path& dir)> is_cgroup2;
  // Writes `text` (no newline) to an existing control file such as cgroup.procs.
  std::function<std::error_code(const std::filesystem::path& file, std::string_view text)> write_control;
};

bool is_cgroup2_mount(const std::filesystem::path& dir);
std::error_code write_control_file(const std::filesystem::path& file, std::string_view text);
CgroupKernel system_cgroup_kernel();

}  // namespace kestrune::daemon
