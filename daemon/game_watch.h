#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::daemon {

// A socket on the kernel's process-events connector, listening; or why there is none. The
// connector lives in the initial network namespace: a daemon in another one opens it there.
struct ProcessEventsSocket {
  int fd = -1;
  std::string error;
};
// The names of the games that connected users watch for, and the kernel's process events that
// tell the daemon the moment any program starts. A started process whose name is on the list of
// a connection of its own user is handed on at once, so that it can be steered before it sends
// its first datagram; the desktop's scan would find it only at its next pass.
class GameWatch {
 public:
  // Called on the events thread for each started process that a list names; it must not block.
  using OnStart = std::function<void(std::uint32_t pid, std::uint32_t uid, const std::string& name)>;

  // `open_events` gives the events socket (tests give one that stays silent).
  explicit GameWatch(std::filesystem::path proc_root = "/proc",
                     std::function<ProcessEventsSocket()> open_events = nullptr);
  ~GameWatch();
  GameWatch(const GameWatch&) = delete;
  GameWatch& operator=(const GameWatch&) = delete;

  // Replaces the list of `connection`, whose peer is `uid`. The first list opens the process
  // events; the error is why they cannot be had (the list is then not kept).
  std::optional<std::string> watch(std::uint64_t connection, std::uint32_t uid, std::vector<std::string> names,
                                   OnStart on_start);
  // A connection that closed: its list goes with it.
  void forget(std::uint64_t connection);

  // The watched name that `pid` runs as, when a list of its own user names it.
  std::optional<std::string> wanted(std::uint32_t pid) const;
  // What the events thread does for each started process; tests call it directly.
  void process_started(std::uint32_t pid);

 private:
  struct Entry {
    std::uint32_t uid = 0;
    std::set<std::string> names;
  };
  void read_events(int fd);

  std::filesystem::path proc_root_;
  std::function<ProcessEventsSocket()> open_events_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> lists_;
  OnStart on_start_;
  std::optional<std::string> events_error_;
  int events_fd_ = -1;
  int wake_fd_ = -1;  // written once, to end the events thread
  std::atomic<bool> stopping_{false};
  std::thread events_thread_;
};

ProcessEventsSocket open_process_events();
// The process ids that an exec event in `datagram` names (one datagram may carry several).
// Lets only exec events through to the socket: the machine's forks and exits, which the watch
// does not use, then never wake the daemon. False when the kernel refuses the filter (every
// event then arrives, and exec_events still picks the exec ones).
bool pass_only_exec_events(int fd);

std::vector<std::uint32_t> exec_events(const std::uint8_t* datagram, std::size_t size);

}  // namespace kestrune::daemon
