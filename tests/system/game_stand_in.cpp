// A game and its server, as the whole-product runs use them. The game knows nothing of the
// tunnel: it is started under the name of a known game, connects a UDP socket to its server and
// plays at a fixed rate, counting its own losses and round trips.
//   play ADDR:PORT RATE SECONDS [LOCAL_PORT]
//       sends RATE datagrams a second until SECONDS pass or SIGINT/SIGTERM arrives, then waits
//       one second for late answers. Every datagram carries the id of the game's session. SIGUSR1
//       starts a new segment; SIGUSR2 starts a new session on a new socket, as a game does when
//       it joins another match ("SESSION n" is printed). At the end it prints one
//       "SEGMENT i sent=.. lost=.. loss_pct=.. p50_us=.. p99_us=.. longest_gap_ms=.." line per
//       segment and "RESULT ..." for the whole game.
//   probe
//       waits up to 2 s for its own process to be in the game cgroup, and prints
//       "PROBE main_ns=.. steered_ns=.." (monotonic clock; steered_ns=-1 when it never was).
//   serve ADDR:PORT...
//       a server that, like real ones, ties each session to the address it first came from:
//       it answers a datagram to its sender unless the datagram's session is known from another
//       address, which it refuses and counts. SIGUSR1 prints "SOURCES addr=count ..." (the
//       senders seen since the last SIGUSR1, counting afresh) and "REFUSED n" (since the start).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/udp_common.h"

namespace {

using namespace kestrune::testing;
using Clock = std::chrono::steady_clock;

// Signals are taken by one thread with sigwait, so the other threads never see them.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

struct Summary {
  std::uint64_t sent = 0, lost = 0;
  std::uint64_t p50 = 0, p99 = 0;
  double longest_gap_ms = 0;
};

// arrival[i] is 0 for a datagram that never came back.
Summary summarise(const std::vector<std::int64_t>& sent_at, const std::vector<std::int64_t>& arrival,
                  std::uint64_t from, std::uint64_t to) {
  Summary s;
  std::vector<std::uint64_t> rtts;
  std::vector<std::int64_t> arrivals;
  for (std::uint64_t i = from; i < to; ++i) {
    ++s.sent;
    if (arrival[i] == 0) {
      ++s.lost;
      continue;
    }
    rtts.push_back(static_cast<std::uint64_t>((arrival[i] - sent_at[i]) / 1000));
    arrivals.push_back(arrival[i]);
  }
  s.p50 = percentile(rtts, 0.5);
  s.p99 = percentile(rtts, 0.99);
  std::sort(arrivals.begin(), arrivals.end());
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    s.longest_gap_ms = std::max(s.longest_gap_ms, static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e6);
  }
  return s;
}

void print_summary(const char* head, const Summary& s) {
  std::printf("%s sent=%llu received=%llu lost=%llu loss_pct=%.3f p50_us=%llu p99_us=%llu longest_gap_ms=%.1f\n", head,
              static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.sent - s.lost),
              static_cast<unsigned long long>(s.lost),
              s.sent == 0 ? 0.0 : 100.0 * static_cast<double>(s.lost) / static_cast<double>(s.sent),
              static_cast<unsigned long long>(s.p50), static_cast<unsigned long long>(s.p99), s.longest_gap_ms);
}

// A socket connected to the server, from `local_port` when it is not 0; -1 after printing why.
int session_socket(const sockaddr_in& server, std::uint16_t local_port) {
  const int fd = udp_socket();
  if (local_port != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "bind port %u: %s\n", local_port, std::strerror(errno));
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return -1;
  }
  return fd;
}

constexpr std::size_t kMaxSessions = 16;
constexpr std::size_t kHeaderBytes = 24;  // sequence, send time, session id

int play(const sockaddr_in& server, double rate, double seconds, std::uint16_t local_port) {
  // Every socket of the game stays open to its end, so late answers to an earlier session count.
  std::array<std::atomic<int>, kMaxSessions> fds;
  for (auto& f : fds) f = -1;
  std::atomic<std::size_t> sessions{1};
  fds[0] = session_socket(server, local_port);
  if (fds[0] < 0) return 2;
  const std::uint64_t session_base = static_cast<std::uint64_t>(now_ns()) ^ (static_cast<std::uint64_t>(::getpid()) << 40);
  std::atomic<bool> new_session{false};
  const auto capacity = static_cast<std::uint64_t>(rate * seconds) + 1;
  std::vector<std::int64_t> sent_at(capacity, 0), arrival(capacity, 0);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false}, done{false};
  std::mutex split_mutex;
  std::vector<std::uint64_t> splits{0};

  const sigset_t signals = handled_signals();
  std::atomic<bool> finished{false};
  std::thread signal_thread([&] {
    const timespec tick{0, 100'000'000};
    while (!finished.load()) {
      const int sig = sigtimedwait(&signals, nullptr, &tick);
      if (sig == SIGUSR1) {
        std::lock_guard lock(split_mutex);
        splits.push_back(next.load());
      } else if (sig == SIGUSR2) {
        new_session = true;
      } else if (sig > 0) {
        stop = true;
      }
    }
  });

  std::uint64_t duplicates = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!done.load()) {
      std::array<pollfd, kMaxSessions> pfds{};
      const std::size_t count = sessions.load();
      for (std::size_t i = 0; i < count; ++i) pfds[i] = {fds[i].load(), POLLIN, 0};
      if (::poll(pfds.data(), count, 50) <= 0) continue;
      for (std::size_t i = 0; i < count; ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        const auto n = ::recv(pfds[i].fd, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(kHeaderBytes)) continue;
        const auto t = now_ns();
        std::uint64_t seq = 0;
        std::memcpy(&seq, buf.data(), 8);
        if (seq >= next.load()) continue;
        if (arrival[seq] != 0) {
          ++duplicates;
          continue;
        }
        arrival[seq] = t;
      }
    }
  });

  std::printf("playing %.0f datagrams/s to %s:%u\n", rate, inet_ntoa(server.sin_addr), ntohs(server.sin_port));
  std::vector<std::uint8_t> payload(64, 0x5A);
  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  std::size_t session = 0;
  for (std::uint64_t seq = 0; seq < capacity && !stop.load(); ++seq) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(seq)));
    if (new_session.exchange(false) && session + 1 < kMaxSessions) {
      const int fd = session_socket(server, 0);
      if (fd >= 0) {
        fds[session + 1] = fd;
        sessions.store(session + 2);
        ++session;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        std::printf("SESSION %zu local_port=%u\n", session, ntohs(local.sin_port));
      }
    }
    const auto t = now_ns();
    sent_at[seq] = t;
    next.store(seq + 1);
    const std::uint64_t id = session_base + session;
    std::memcpy(payload.data(), &seq, 8);
    std::memcpy(payload.data() + 8, &t, 8);
    std::memcpy(payload.data() + 16, &id, 8);
    (void)::send(fds[session].load(), payload.data(), payload.size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  receiver.join();
  finished = true;
  signal_thread.join();
  {
    std::lock_guard lock(split_mutex);
    splits.push_back(next.load());
  }

  const auto total = next.load();
  std::vector<std::uint64_t> bounds;
  for (auto s : splits) bounds.push_back(std::min(s, total));
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const auto head = "SEGMENT " + std::to_string(i);
    print_summary(head.c_str(), summarise(sent_at, arrival, bounds[i], bounds[i + 1]));
  }
  const auto whole = summarise(sent_at, arrival, 0, total);
  std::printf("duplicates=%llu\n", static_cast<unsigned long long>(duplicates));
  print_summary("RESULT", whole);
  return 0;
}

int serve(const std::vector<std::string>& binds) {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> sources;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint16_t>> session_origin;
  std::uint64_t refused = 0;
  std::vector<std::thread> threads;
  for (const auto& b : binds) {
    const int fd = bound_udp_socket(b);
    if (fd < 0) return 2;
    threads.emplace_back([&, fd] {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        bool answer = true;
        {
          std::lock_guard lock(mutex);
          ++sources[text];
          if (n >= static_cast<ssize_t>(kHeaderBytes)) {
            std::uint64_t id = 0;
            std::memcpy(&id, buf.data() + 16, 8);
            const auto origin = std::make_pair(from.sin_addr.s_addr, from.sin_port);
            const auto [it, fresh] = session_origin.emplace(id, origin);
            if (!fresh && it->second != origin) {
              ++refused;
              answer = false;
            }
          }
        }
        if (answer) ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  std::printf("server ready\n");
  const sigset_t signals = handled_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) std::_Exit(0);
    std::string line = "SOURCES";
    {
      std::lock_guard lock(mutex);
      for (const auto& [addr, count] : sources) line += " " + addr + "=" + std::to_string(count);
      sources.clear();
      line += "\nREFUSED " + std::to_string(refused);
    }
    std::printf("%s\n", line.c_str());
  }
}

int probe(std::int64_t main_ns) {
  std::int64_t steered = -1;
  const auto give_up = main_ns + 2'000'000'000LL;
  char buf[4096];
  while (now_ns() < give_up) {
    const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    const auto n = fd < 0 ? 0 : ::read(fd, buf, sizeof buf - 1);
    if (fd >= 0) ::close(fd);
    if (n > 0) {
      buf[n] = 0;
      if (std::strstr(buf, "0::/kestrune-game\n") != nullptr) {
        steered = now_ns();
        break;
      }
    }
    ::usleep(200);
  }
  std::printf("PROBE main_ns=%lld steered_ns=%lld\n", static_cast<long long>(main_ns), static_cast<long long>(steered));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto main_ns = now_ns();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const sigset_t signals = handled_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  sockaddr_in target{};
  if (args.size() >= 2 && args[0] == "serve") return serve({args.begin() + 1, args.end()});
  if (args.size() == 1 && args[0] == "probe") return probe(main_ns);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "play" && parse_addr(args[1], target)) {
    return play(target, std::stod(args[2]), std::stod(args[3]),
                args.size() == 5 ? static_cast<std::uint16_t>(std::stoul(args[4])) : 0);
  }
  std::fprintf(stderr, "usage: %s play ADDR:PORT RATE SECONDS [LOCAL_PORT] | serve ADDR:PORT...\n", argv[0]);
  return 2;
}
