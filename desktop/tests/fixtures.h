#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/command_runner.h"

namespace kestrune::desktop::testing {

// A throw-away directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kestrune-desktop-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct FakeProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> comm;  // as the kernel prints it, newline included; none = gone mid-scan
  std::uint32_t ppid = 1;
  std::optional<std::string> exe;   // link target; none = no link
  std::string stat_comm;            // the name in parentheses in stat; empty = comm
};

// A directory laid out like /proc for the files the scan reads.
void write_proc_tree(const std::filesystem::path& root, const std::vector<FakeProcess>& processes);

// Answers commands from a script and records every argument list it was given.
class ScriptedRunner final : public base::CommandRunner {
 public:
  // Output for a command, chosen by its full argument list; none = cannot be started.
  using Script = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
  explicit ScriptedRunner(Script script) : script_(std::move(script)) {}

  tl::expected<base::CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(argv);
    }
    auto output = script_(argv);
    if (!output) return tl::unexpected(std::string("No such file or directory"));
    return base::CommandResult{0, *output};
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kestrune::desktop::testing
