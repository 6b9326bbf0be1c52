/*
 * Runs a program with posix_spawnp, captures its standard output through a pipe and waits for it
 * to end. Standard input comes from /dev/null, and standard error is shared with the calling
 * process.
 */
#include "base/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kestrune::base {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

class SystemCommandRunner final : public CommandRunner {
 public:
  tl::expected<CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    // An empty argument list has no program to start and reports the text for EINVAL.
    if (argv.empty()) return tl::unexpected(os_error_text(EINVAL));
    int pipe_fds[2];
    // Both ends are close-on-exec; the dup2 onto standard output gives the child a copy without
    // that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The daemon runs its commands while it holds the tunnel device, its sockets and the
    // control socket; a child must not keep any of them open, whether or not they were
    // opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      return tl::unexpected(os_error_text(rc));
    }

    CommandResult result;
    char buf[4096];
    for (;;) {
      // EINTR retries the read; any other error stops reading and keeps the output gathered so
      // far.
      const auto n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return tl::unexpected(os_error_text(errno));
    }
    // A child killed by SIGKILL (signal 9) reports 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> system_command_runner() {
  // The runner holds no state, so one shared instance serves every caller.
  static const auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

}  // namespace kestrune::base
