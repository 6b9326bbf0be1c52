#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/doctor.h"

namespace kestrune::cli {

// What the program reads from its surroundings, built by main() and by tests.
struct CliOptions {
  std::vector<std::string> args;  // without the program name
  std::filesystem::path socket_path;  // the user socket chosen as the desktop chooses it
  std::filesystem::path system_socket_path = control::kSystemSocketPath;
  std::filesystem::path game_cgroup = "/sys/fs/cgroup/kestrune-game";
  std::filesystem::path proc = "/proc";
  std::chrono::milliseconds watch_period{1000};
  DoctorOptions doctor;
};

inline constexpr int kExitUsage = 64;

// Runs one command until it ends (for --watch: until SIGINT or SIGTERM) and returns the exit
// status. Writes the screen to standard output and one line per error to standard error.
int run(CliOptions options);

std::string usage();

}  // namespace kestrune::cli
