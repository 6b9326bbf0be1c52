/*
 * Lets a process that dies from a catchable signal still kill the process groups and delete the
 * network namespaces it recorded. Callers record and forget entries in fixed lock-free slot
 * tables. The installed handler walks those tables once, killing each recorded group and running
 * `ip netns del` for each recorded namespace through a path resolved at install time. It then
 * re-raises the signal with its default action.
 */
#include "tests/support/exit_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrune::testing {
namespace {

// Fixed tables, so the signal handler reads them without allocating or locking.
constexpr std::size_t kSlots = 256;
constexpr std::size_t kNameMax = 64;

// Zero marks a free slot; a tracked group id is stored as it is.
std::array<std::atomic<pid_t>, kSlots> groups{};

struct NamespaceSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> claimed{false};
  char name[kNameMax]{};
};
std::array<NamespaceSlot, kSlots> namespaces{};

char ip_path[32] = "";

// Runs the ip tool with an empty environment and silenced output, then waits for it. A failed fork
// does nothing, and a failed exec ends the child with status 127.
void run_ip_netns_del(const char* name) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    char ip[] = "ip", netns[] = "netns", del[] = "del";
    char* argv[] = {ip, netns, del, const_cast<char*>(name), nullptr};
    char* envp[] = {nullptr};
    execve(ip_path, argv, envp);
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void on_fatal_signal(int sig) {
  static std::atomic<bool> cleaning{false};
  // The exchange lets only the first handling signal clean up; a different signal arriving during
  // the cleanup goes straight to the default action.
  if (!cleaning.exchange(true)) {
    for (auto& g : groups) {
      if (const pid_t p = g.load(); p > 0) ::kill(-p, SIGKILL);
    }
    for (auto& n : namespaces) {
      if (n.used.load(std::memory_order_acquire) && ip_path[0] != '\0') run_ip_netns_del(n.name);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void clean_up_on_signals() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) {
      // Copies at most 31 bytes, so the last byte of the zero-filled buffer stays a terminator.
      // With no candidate found, ip_path stays empty and the handler skips namespaces.
      std::strncpy(ip_path, candidate, sizeof ip_path - 1);
      break;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void track_process_group(pid_t group) noexcept {
  for (auto& g : groups) {
    pid_t free = 0;
    if (g.compare_exchange_strong(free, group)) return;
  }
}

void untrack_process_group(pid_t group) noexcept {
  for (auto& g : groups) {
    pid_t mine = group;
    if (g.compare_exchange_strong(mine, 0)) return;
  }
}

void track_namespace(const std::string& name) noexcept {
  if (name.size() >= kNameMax) return;
  for (auto& n : namespaces) {
    bool free = false;
    if (!n.claimed.compare_exchange_strong(free, true)) continue;
    std::memcpy(n.name, name.c_str(), name.size() + 1);
    n.used.store(true, std::memory_order_release);
    return;
  }
}

void untrack_namespace(const std::string& name) noexcept {
  for (auto& n : namespaces) {
    if (!n.used.load(std::memory_order_acquire) || name != n.name) continue;
    n.used.store(false, std::memory_order_release);
    n.claimed.store(false, std::memory_order_release);
    return;
  }
}

}  // namespace kestrune::testing
