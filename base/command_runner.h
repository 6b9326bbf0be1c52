#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kestrune::base {

struct CommandResult {
  int exit_status = 0;  // the exit code; 128 + signal number when the program was killed
  std::string output;   // standard output
};

// Runs a system command as a program and a fixed argument list, never through a shell, and
// waits for it. Behind an interface so tests can record the exact argument lists.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is looked up in PATH. The error is the operating system's text when the program
  // could not be started.
  virtual tl::expected<CommandResult, std::string> run(const std::vector<std::string>& argv) = 0;
};

std::shared_ptr<CommandRunner> system_command_runner();

}  // namespace kestrune::base
