#include "daemon/game_watch.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <arpa/inet.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/game_id.h"
#include "base/log.h"
#include "daemon/steering.h"

namespace kestrune::daemon {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::game_watch");
  return l;
}

std::string os_error(int err) { return std::system_category().message(err); }

// struct proc_event: what, cpu, timestamp, then the event's data; an exec event's data is the
// thread's pid and the process's tgid.
constexpr std::uint32_t kProcEventExec = 0x00000002;
constexpr std::size_t kEventDataOffset = 16;
constexpr std::size_t kExecEventBytes = kEventDataOffset + 2 * sizeof(std::int32_t);
static_assert(offsetof(proc_event, event_data) == kEventDataOffset);

// Binds and sends the listen request; the errno of the first step that failed, or 0.
int listen_on(int fd) {
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  // One netlink message holding one connector message whose data is the listen operation.
  std::array<std::uint8_t, NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(std::uint32_t)> request{};
  nlmsghdr header{};
  header.nlmsg_len = request.size();
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(std::uint32_t);
  const std::uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request.data() + NLMSG_HDRLEN + sizeof(cn_msg), &op, sizeof op);
  if (::send(fd, request.data(), request.size(), 0) < 0) return errno;
  return 0;
}

int event_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -errno;
  // Many programs may start at once (a build); the events of games must not be lost among them.
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)pass_only_exec_events(fd);
  return fd;
}

}  // namespace

bool pass_only_exec_events(int fd) {
  // The kernel sends one event per message: its kind is the first word after the headers.
  // Word loads read in network order, so the host-order constant is compared the same way.
  constexpr std::uint32_t kWhatAt = NLMSG_HDRLEN + sizeof(cn_msg);
  std::array<sock_filter, 4> code{{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kWhatAt},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, htonl(kProcEventExec)},
      {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu},
      {BPF_RET | BPF_K, 0, 0, 0},
  }};
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

ProcessEventsSocket open_process_events() {
  int fd = event_socket();
  if (fd < 0) return {.fd = -1, .error = fmt::format("netlink connector socket: {}", os_error(-fd))};
  int err = listen_on(fd);
  if (err == 0) return {.fd = fd, .error = {}};
  ::close(fd);
  if (err != ECONNREFUSED) return {.fd = -1, .error = fmt::format("process events: {}", os_error(err))};

  // Refused outside the initial network namespace: make the socket there, on a thread of its
  // own, so that the rest of the daemon stays where it runs. That namespace is init's, unless
  // KESTRUNE_PROCESS_EVENTS_NETNS names it (where init's cannot be opened, as in a container).
  const char* named = std::getenv("KESTRUNE_PROCESS_EVENTS_NETNS");
  const std::string netns = named != nullptr && *named != '\0' ? named : "/proc/1/ns/net";
  ProcessEventsSocket made;
  std::thread([&made, &netns] {
    const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      made.error = fmt::format("process events are only in the initial network namespace ({}): {}", netns,
                               os_error(errno));
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    const int there = event_socket();
    if (there < 0) {
      made.error = fmt::format("netlink connector socket: {}", os_error(-there));
      return;
    }
    if (const int e = listen_on(there); e != 0) {
      ::close(there);
      made.error = fmt::format("process events: {}", os_error(e));
      return;
    }
    made.fd = there;
  }).join();
  return made;
}

std::vector<std::uint32_t> exec_events(const std::uint8_t* datagram, std::size_t size) {
  std::vector<std::uint32_t> pids;
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= size) {
    nlmsghdr header{};
    std::memcpy(&header, datagram + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
    const std::size_t body = at + NLMSG_HDRLEN;
    const std::size_t end = at + header.nlmsg_len;
    if (body + sizeof(cn_msg) <= end) {
      cn_msg message{};
      std::memcpy(&message, datagram + body, sizeof message);
      const std::size_t event_at = body + sizeof(cn_msg);
      if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC && event_at + kExecEventBytes <= end) {
        std::uint32_t what = 0;
        std::memcpy(&what, datagram + event_at, sizeof what);
        std::int32_t tgid = 0;
        std::memcpy(&tgid, datagram + event_at + kEventDataOffset + sizeof(std::int32_t), sizeof tgid);
        if (what == kProcEventExec && tgid > 0) pids.push_back(static_cast<std::uint32_t>(tgid));
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return pids;
}

GameWatch::GameWatch(fs::path proc_root, std::function<ProcessEventsSocket()> open_events)
    : proc_root_(std::move(proc_root)), open_events_(open_events ? std::move(open_events) : open_process_events) {}

GameWatch::~GameWatch() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (events_thread_.joinable()) events_thread_.join();
  if (events_fd_ >= 0) ::close(events_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::optional<std::string> GameWatch::watch(std::uint64_t connection, std::uint32_t uid, std::vector<std::string> names,
                                            OnStart on_start) {
  std::lock_guard lock(mutex_);
  if (events_fd_ < 0 && !events_error_) {
    auto opened = open_events_();
    if (opened.fd < 0) {
      events_error_ = opened.error;
      log()->warn("Process events are not available ({}): games are steered at the desktop's next scan", opened.error);
    } else {
      events_fd_ = opened.fd;
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
      events_thread_ = std::thread([this, fd = opened.fd] { read_events(fd); });
    }
  }
  if (events_error_) return events_error_;
  if (!on_start_) on_start_ = std::move(on_start);
  Entry entry{.uid = uid, .names = {}};
  for (auto& n : names) entry.names.insert(base::game_id_of_comm(n));
  lists_[connection] = std::move(entry);
  return std::nullopt;
}

void GameWatch::forget(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  lists_.erase(connection);
}

std::optional<std::string> GameWatch::wanted(std::uint32_t pid) const {
  {
    std::lock_guard lock(mutex_);
    if (lists_.empty()) return std::nullopt;
  }
  std::ifstream in(proc_root_ / std::to_string(pid) / "comm");
  std::string comm;
  if (!std::getline(in, comm)) return std::nullopt;
  const auto id = base::game_id_of_comm(comm);
  const auto uid = read_real_uid(proc_root_, pid);
  if (id.empty() || !uid) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& [connection, entry] : lists_) {
    if (entry.uid == *uid && entry.names.contains(id)) return id;
  }
  return std::nullopt;
}

void GameWatch::process_started(std::uint32_t pid) {
  const auto name = wanted(pid);
  if (!name) return;
  const auto uid = read_real_uid(proc_root_, pid);
  OnStart on_start;
  {
    std::lock_guard lock(mutex_);
    on_start = on_start_;
  }
  if (on_start && uid) on_start(pid, *uid, *name);
}

void GameWatch::read_events(int fd) {
  std::array<std::uint8_t, 16384> buffer{};
  // Asleep until a program starts or the watch ends: no wake-up that has nothing to do.
  while (!stopping_.load()) {
    std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(p.data(), wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 250) <= 0) continue;
    if ((p[0].revents & POLLIN) == 0) continue;
    const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // ENOBUFS: events were dropped while many programs started; the scan catches up with those.
    if (n <= 0) continue;
    for (const auto pid : exec_events(buffer.data(), static_cast<std::size_t>(n))) process_started(pid);
  }
}

}  // namespace kestrune::daemon
