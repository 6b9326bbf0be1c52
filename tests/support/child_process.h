#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kestrune::testing {

// A program started by a test, with its standard output and error captured together.
// The destructor kills it (SIGKILL to its process group) and reaps it, so no test leaves a
// process behind even when an assertion fails half-way.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the test's environment
    std::vector<std::string> unset_env;
    std::string netns;  // non-empty: run inside this network namespace (ip netns exec)
    std::string cwd;
  };

  static std::unique_ptr<ChildProcess> start(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Everything printed so far (stdout and stderr interleaved as read).
  std::string output() const;
  // Waits until the output contains `needle`; returns the whole line that holds it.
  std::optional<std::string> wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits for the process to end; its exit status, or -signal when killed by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void send_signal(int sig) const;
  bool running();

 private:
  ChildProcess() = default;
  void read_loop(int out_fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// Runs a command to completion (argument vector, no shell); returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A free UDP port on 127.0.0.1 (bound and released; good enough for tests run one by one).
std::uint16_t free_udp_port();

}  // namespace kestrune::testing
