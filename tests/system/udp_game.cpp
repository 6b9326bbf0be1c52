// kestrune_udp_game: the game and the game server of the tunnel scenarios and benchmark.
//   echo ADDR:PORT...                  answer every datagram to its sender (one thread per address)
//   play TARGET COUNT RATE [BYTES]     send COUNT datagrams at RATE per second, count the answers
//   pingpong TARGET COUNT              one datagram at a time, round trips in microseconds
//   tick TARGET HZ TICKS PER_TICK [SAMPLES]
//                                      at game pace: sleeps to each tick's absolute deadline,
//                                      sends PER_TICK datagrams and waits for their echoes; also
//                                      records how late each of its own wake-ups was
//   burst TARGET BURSTS SIZE [SAMPLES] SIZE datagrams back to back once a second
// play, pingpong, tick and burst print one line "RESULT key=value ..." when done; SAMPLES is a
// file that receives every round trip and wake-up lateness ("r US" / "w US" lines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "tests/system/udp_common.h"

namespace {

using namespace kestrune::testing;
using Clock = std::chrono::steady_clock;

int echo(const std::vector<std::string>& binds) {
  std::vector<std::thread> threads;
  if (!start_echo(binds, [](const sockaddr_in&) {}, threads)) return 2;
  std::printf("echo ready\n");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

int play(const sockaddr_in& target, std::uint64_t count, double rate, std::size_t bytes) {
  const int fd = udp_socket();
  bytes = std::max<std::size_t>(bytes, 16);
  std::vector<std::uint8_t> seen(count, 0);
  std::vector<std::uint64_t> rtts;
  rtts.reserve(count);
  std::atomic<bool> done{false};
  std::uint64_t received = 0, duplicates = 0;
  std::int64_t last_arrival = 0, longest_gap = 0, first_arrival = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!done.load()) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 16) continue;
      const auto t = now_ns();
      std::uint64_t seq = 0;
      std::int64_t sent = 0;
      std::memcpy(&seq, buf.data(), 8);
      std::memcpy(&sent, buf.data() + 8, 8);
      if (seq >= count) continue;
      if (seen[seq]) {
        ++duplicates;
        continue;
      }
      seen[seq] = 1;
      ++received;
      rtts.push_back(static_cast<std::uint64_t>((t - sent) / 1000));
      if (last_arrival != 0) longest_gap = std::max(longest_gap, t - last_arrival);
      if (first_arrival == 0) first_arrival = t;
      last_arrival = t;
    }
  });
  std::vector<std::uint8_t> payload(bytes, 0x5A);
  const auto start_wall_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(seq)));
    const auto t = now_ns();
    std::memcpy(payload.data(), &seq, 8);
    std::memcpy(payload.data() + 8, &t, 8);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  done = true;
  receiver.join();
  const double loss = 100.0 * static_cast<double>(count - received) / static_cast<double>(count);
  // Which datagrams never came back, for time lines against the tunnel's own log.
  if (received < count) {
    std::string lost = "LOST";
    int listed = 0;
    for (std::uint64_t seq = 0; seq < count && listed < 2000; ++seq) {
      if (seen[seq]) continue;
      lost += " " + std::to_string(seq);
      ++listed;
    }
    std::printf("%s\n", lost.c_str());
  }
  std::printf("RESULT sent=%llu received=%llu lost=%llu loss_pct=%.3f duplicates=%llu longest_gap_ms=%.1f p50_us=%llu p99_us=%llu"
              " start_wall_us=%lld\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(count - received), loss, static_cast<unsigned long long>(duplicates),
              static_cast<double>(longest_gap) / 1e6, static_cast<unsigned long long>(percentile(rtts, 0.5)),
              static_cast<unsigned long long>(percentile(rtts, 0.99)), static_cast<long long>(start_wall_us));
  return 0;
}

int pingpong(const sockaddr_in& target, std::uint64_t count) {
  const int fd = udp_socket();
  std::vector<std::uint64_t> rtts;
  std::uint64_t lost = 0;
  std::vector<std::uint8_t> payload(64, 0x33), buf(65536);
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    std::memcpy(payload.data(), &seq, 8);
    const auto t0 = now_ns();
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) {
        ++lost;
        break;
      }
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      std::uint64_t got = 0;
      if (n >= 8) std::memcpy(&got, buf.data(), 8);
      if (got == seq) {
        rtts.push_back(static_cast<std::uint64_t>((now_ns() - t0) / 1000));
        break;
      }
    }
  }
  std::printf("RESULT sent=%llu lost=%llu p50_us=%llu p99_us=%llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(percentile(rtts, 0.5)),
              static_cast<unsigned long long>(percentile(rtts, 0.99)));
  return 0;
}


std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Sleeps to an absolute deadline the way a game's frame loop does; never spins.
void sleep_until_ns(std::int64_t deadline) {
  timespec t{};
  t.tv_sec = deadline / 1'000'000'000;
  t.tv_nsec = deadline % 1'000'000'000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

struct PacedRun {
  std::vector<std::uint64_t> rtts;      // microseconds
  std::vector<std::uint64_t> lateness;  // microseconds past each tick's deadline
  std::uint64_t sent = 0, lost = 0, overruns = 0;
};

// Sends `count` datagrams back to back and blocks (poll, no spinning) until each one's echo is
// back or `timeout_ns` has passed since the first was sent.
void exchange(int fd, const sockaddr_in& target, std::uint64_t& next_seq, int count, std::int64_t timeout_ns,
              PacedRun& run) {
  std::vector<std::uint8_t> payload(64, 0x47), buf(65536);
  const std::uint64_t first = next_seq;
  std::vector<std::int64_t> sent_at(static_cast<std::size_t>(count), 0);
  std::vector<bool> back(static_cast<std::size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t seq = next_seq++;
    std::memcpy(payload.data(), &seq, 8);
    sent_at[static_cast<std::size_t>(i)] = monotonic_ns();
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  run.sent += static_cast<std::uint64_t>(count);
  const std::int64_t give_up = sent_at[0] + timeout_ns;
  int missing = count;
  while (missing > 0) {
    const std::int64_t left = give_up - monotonic_ns();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
    const auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    const std::int64_t t = monotonic_ns();
    if (n < 8) continue;
    std::uint64_t seq = 0;
    std::memcpy(&seq, buf.data(), 8);
    if (seq < first || seq >= first + static_cast<std::uint64_t>(count)) continue;  // late echo of an earlier tick
    const auto i = static_cast<std::size_t>(seq - first);
    if (back[i]) continue;
    back[i] = true;
    --missing;
    run.rtts.push_back(static_cast<std::uint64_t>((t - sent_at[i]) / 1000));
  }
  run.lost += static_cast<std::uint64_t>(missing);
}

void report_paced(const PacedRun& run, const char* samples_path) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf(
      "RESULT sent=%llu lost=%llu overruns=%llu p50_us=%llu p99_us=%llu p999_us=%llu max_us=%llu wake_p50_us=%llu "
      "wake_p99_us=%llu wake_p999_us=%llu wake_max_us=%llu ticks=%zu game_vcsw=%ld game_cpu_us=%lld\n",
      static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.lost),
      static_cast<unsigned long long>(run.overruns), static_cast<unsigned long long>(percentile(run.rtts, 0.5)),
      static_cast<unsigned long long>(percentile(run.rtts, 0.99)),
      static_cast<unsigned long long>(percentile(run.rtts, 0.999)),
      static_cast<unsigned long long>(percentile(run.rtts, 1.0)),
      static_cast<unsigned long long>(percentile(run.lateness, 0.5)),
      static_cast<unsigned long long>(percentile(run.lateness, 0.99)),
      static_cast<unsigned long long>(percentile(run.lateness, 0.999)),
      static_cast<unsigned long long>(percentile(run.lateness, 1.0)), run.lateness.size(), self.ru_nvcsw,
      static_cast<long long>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1'000'000 + self.ru_utime.tv_usec +
          self.ru_stime.tv_usec);
  if (samples_path == nullptr) return;
  if (FILE* f = std::fopen(samples_path, "w")) {
    for (const auto r : run.rtts) std::fprintf(f, "r %llu\n", static_cast<unsigned long long>(r));
    for (const auto w : run.lateness) std::fprintf(f, "w %llu\n", static_cast<unsigned long long>(w));
    std::fclose(f);
  }
}

// One tick every `period_ns`: sleep to the deadline, note how late the wake-up was, exchange
// `per_tick` datagrams. A tick whose exchange ran past the next deadline is an overrun: the
// next one starts at once and its lateness is not a wake-up's.
int paced(const sockaddr_in& target, std::int64_t period_ns, std::uint64_t ticks, int per_tick, const char* samples) {
  const int fd = udp_socket();
  PacedRun run;
  run.rtts.reserve(ticks * static_cast<std::uint64_t>(per_tick));
  run.lateness.reserve(ticks);
  std::uint64_t seq = 0;
  std::int64_t deadline = monotonic_ns() + period_ns;
  const std::int64_t timeout = std::max<std::int64_t>(period_ns, 200'000'000);
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    if (monotonic_ns() < deadline) {
      sleep_until_ns(deadline);
      run.lateness.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, monotonic_ns() - deadline) / 1000));
    } else {
      ++run.overruns;
    }
    exchange(fd, target, seq, per_tick, timeout, run);
    deadline += period_ns;
    // A long stall (a lost echo waited out) skips the ticks it covered instead of racing them.
    if (const std::int64_t now = monotonic_ns(); now > deadline + period_ns) deadline = now + period_ns;
  }
  report_paced(run, samples);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  sockaddr_in target{};
  if (args.size() >= 2 && args[0] == "echo") return echo({args.begin() + 1, args.end()});
  if (args.size() >= 4 && args[0] == "play" && parse_addr(args[1], target)) {
    return play(target, std::stoull(args[2]), std::stod(args[3]), args.size() > 4 ? std::stoul(args[4]) : 64);
  }
  if (args.size() == 3 && args[0] == "pingpong" && parse_addr(args[1], target)) {
    return pingpong(target, std::stoull(args[2]));
  }
  if ((args.size() == 5 || args.size() == 6) && args[0] == "tick" && parse_addr(args[1], target)) {
    const double hz = std::stod(args[2]);
    if (hz <= 0) return 2;
    return paced(target, static_cast<std::int64_t>(1e9 / hz), std::stoull(args[3]), std::stoi(args[4]),
                 args.size() == 6 ? args[5].c_str() : nullptr);
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "burst" && parse_addr(args[1], target)) {
    return paced(target, 1'000'000'000, std::stoull(args[2]), std::stoi(args[3]),
                 args.size() == 5 ? args[4].c_str() : nullptr);
  }
  std::fprintf(stderr,
               "usage: kestrune_udp_game echo ADDR:PORT... | play TARGET COUNT RATE [BYTES] | pingpong TARGET COUNT |"
               " tick TARGET HZ TICKS PER_TICK [SAMPLES] | burst TARGET BURSTS SIZE [SAMPLES]\n");
  return 2;
}
