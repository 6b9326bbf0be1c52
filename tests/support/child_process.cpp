/*
 * Starts programs for tests as child processes in their own process group and captures their
 * combined stdout and stderr. start forks, points both streams at one pipe, applies the
 * environment and working directory, and execs. A reader thread appends pipe data to output_ under
 * mutex_, signals cv_, and sets eof_ when the pipe closes. wait_for and wait_exit block on that
 * condition variable; the destructor kills the group, reaps the child and joins the reader.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/exit_cleanup.h"

extern char** environ;

namespace kestrune::testing {

std::unique_ptr<ChildProcess> ChildProcess::start(Options options) {
  std::vector<std::string> argv;
  // With a namespace set, the program runs behind the prefix "ip netns exec <name>".
  if (!options.netns.empty()) argv = {"ip", "netns", "exec", options.netns};
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());

  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'ed program; descriptors created by dup2 lose the
  // flag, so the redirected stdout and stderr survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Both child and parent call setpgid, so the group exists whichever of them runs first; a
    // later kill(-pid) reaches everything the program starts in it.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    // Exit status 126 marks a failed chdir and 127 a failed exec, so the caller can tell the two
    // apart.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  track_process_group(pid);
  // The parent must close its write end, or the reader would never see end of file after the child
  // exits.
  close(fds[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = pid;
  // The thread keeps a raw pointer to the object; the destructor joins it before the object goes
  // away.
  child->reader_ = std::thread([c = child.get(), fd = fds[0]] { c->read_loop(fd); });
  return child;
}

void ChildProcess::read_loop(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // Both a read error and end of file end the capture and wake every waiter.
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    // The child has not been reaped yet: kill its group and the child itself, then wait for it so
    // no zombie is left.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  } else {
    kill(-pid_, SIGKILL);  // anything the program itself left in its group
  }
  untrack_process_group(pid_);
  // The kills above let the pipe reach end of file, so read_loop returns and the join can finish.
  if (reader_.joinable()) reader_.join();
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<std::string> ChildProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::size_t pos = std::string::npos;
  // The predicate also stops on eof_, so a program that exits without printing the needle ends the
  // wait early with nullopt.
  const bool found = cv_.wait_for(lock, timeout, [&] {
    pos = output_.find(needle);
    return pos != std::string::npos || eof_;
  });
  if (!found || pos == std::string::npos) return std::nullopt;
  // Cuts out the line that holds the needle: from just after the previous newline up to the next
  // one, or to the end of the output if the line is still incomplete.
  const auto begin = output_.rfind('\n', pos);
  const auto end = output_.find('\n', pos);
  const std::size_t b = begin == std::string::npos ? 0 : begin + 1;
  return output_.substr(b, end == std::string::npos ? std::string::npos : end - b);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal is stored negated, so a SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The pipe may still hold the last lines: callers read output() right after the exit.
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls with WNOHANG every 5 ms instead of blocking in waitpid, so the timeout is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::send_signal(int sig) const { kill(pid_, sig); }

bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto child = ChildProcess::start({.argv = argv});
  CommandResult r;
  // -1000 marks a timeout; the child's destructor then kills the command.
  r.status = child->wait_exit(timeout).value_or(-1000);
  r.output = child->output();
  return r;
}

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is free again once the socket is closed, so another process may take it before the
  // test binds it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace kestrune::testing
