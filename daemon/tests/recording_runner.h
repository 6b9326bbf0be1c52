/*
 * Test double for base::CommandRunner that starts no process. run logs every argument list and
 * answers with the scripted output whose program equals argv[0], or else a default CommandResult.
 * One mutex guards the log and the scripts, and clear empties only the log.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/command_runner.h"

namespace kestrune::daemon::testing {

// Records every argument list and runs nothing; the output of each program can be scripted.
class RecordingRunner : public base::CommandRunner {
 public:
  tl::expected<base::CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    for (const auto& [program, output] : outputs_) {
      // The first set_output for a program wins, and an empty argv matches nothing.
      if (!argv.empty() && argv[0] == program) return base::CommandResult{.exit_status = 0, .output = output};
    }
    return base::CommandResult{};
  }

  void set_output(std::string program, std::string output) {
    std::lock_guard lock(mutex_);
    outputs_.emplace_back(std::move(program), std::move(output));
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::pair<std::string, std::string>> outputs_;
};

}  // namespace kestrune::daemon::testing
