// A game and its server, as the whole-product runs use them. The game knows nothing of the
// tunnel: it is started under the name of a known game, connects a UDP socket to its server and
// plays at a fixed rate, counting its own losses and round trips.
//   play ADDR:PORT RATE SECONDS [LOCAL_PORT]
//       sends RATE datagrams a second until SECONDS pass or SIGINT/SIGTERM arrives, then waits
//       one second for late answers. SIGUSR1 starts a new segment. At the end it prints one
//       "SEGMENT i sent=.. lost=.. loss_pct=.. p50_us=.. p99_us=.. longest_gap_ms=.." line per
//       segment and "RESULT ..." for the whole game.
//   serve ADDR:PORT...
//       answers every datagram to its sender. SIGUSR1 prints "SOURCES addr=count ..." (the
//       senders seen since the last SIGUSR1) and starts counting afresh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, s);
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

int play(const sockaddr_in& server, double rate, double seconds, std::uint16_t local_port) {
  const int fd = udp_socket();
  if (local_port != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "bind port %u: %s\n", local_port, std::strerror(errno));
      return 2;
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 2;
  }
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
      } else if (sig > 0) {
        stop = true;
      }
    }
  });

  std::uint64_t duplicates = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!done.load()) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 16) continue;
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
  });

  std::printf("playing %.0f datagrams/s to %s:%u\n", rate, inet_ntoa(server.sin_addr), ntohs(server.sin_port));
  std::vector<std::uint8_t> payload(64, 0x5A);
  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  for (std::uint64_t seq = 0; seq < capacity && !stop.load(); ++seq) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(seq)));
    const auto t = now_ns();
    sent_at[seq] = t;
    next.store(seq + 1);
    std::memcpy(payload.data(), &seq, 8);
    std::memcpy(payload.data() + 8, &t, 8);
    (void)::send(fd, payload.data(), payload.size(), 0);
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
  std::vector<std::thread> threads;
  const auto note_sender = [&mutex, &sources](const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard lock(mutex);
    ++sources[text];
  };
  if (!start_echo(binds, note_sender, threads)) return 2;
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
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const sigset_t signals = handled_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  sockaddr_in target{};
  if (args.size() >= 2 && args[0] == "serve") return serve({args.begin() + 1, args.end()});
  if ((args.size() == 4 || args.size() == 5) && args[0] == "play" && parse_addr(args[1], target)) {
    return play(target, std::stod(args[2]), std::stod(args[3]),
                args.size() == 5 ? static_cast<std::uint16_t>(std::stoul(args[4])) : 0);
  }
  std::fprintf(stderr, "usage: %s play ADDR:PORT RATE SECONDS [LOCAL_PORT] | serve ADDR:PORT...\n", argv[0]);
  return 2;
}
