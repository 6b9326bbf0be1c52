// The daemon's control socket and steering, with the real relays on a namespace topology
// (needs root; prints why and exits 0 when it cannot run):
//   - SET_OPTIMIZATION true to the first STATUS that carries multipath_stats (target <= 300 ms);
//   - SYNC_GAME_PORTS, then a game at 200 Hz starting on that port, to its first datagram that
//     reaches the game server through a relay (target <= 50 ms), over 20 rounds with a fresh port;
//   - PING round trips per second on one connection, beside a bare line echo on a Unix socket;
//   - STATUS latency, one request per connection as the desktop sends them, at 100 requests/s
//     while a game steered into the tunnel sends 128 datagrams/s, beside PING on the same terms.
// The daemon runs in a private mount namespace with its own /run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/system/tunnel_world.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune::testing::tunnel;
using kestrune::testing::ChildProcess;
using kestrune::testing::run_command;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kSinkPort = 27016;  // the server-side receiver of the steering rounds

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Quantiles {
  double p50, p99, p999, worst;
};
Quantiles quantiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.99), at(0.999), v.back()};
}

// Moves the calling thread into a named network namespace (sockets it opens then live there).
bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request line out, one reply line back, on an open connection.
std::string exchange(int fd, const std::string& request) {
  const std::string line = request + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.back() == '\n') return reply;
  }
}

std::string ask(const std::string& path, const std::string& request) {
  const int fd = connect_unix(path);
  if (fd < 0) return {};
  auto reply = exchange(fd, request);
  ::close(fd);
  return reply;
}

// The floor for PING/s: a thread answering each line on a Unix socket with a fixed line.
class BareLineEcho {
 public:
  explicit BareLineEcho(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::string reply = R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":true})" "\n";
      std::string pending;
      char buf[4096];
      for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          pending.erase(0, nl + 1);
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    });
  }
  ~BareLineEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

double round_trips_per_second(const std::string& path, const std::string& request, std::chrono::seconds span) {
  const int fd = connect_unix(path);
  if (fd < 0) return 0;
  long n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (exchange(fd, request).empty()) break;
    ++n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(n) / seconds;
}

// Service time of one request per fresh connection, sent at `rate` per second.
std::vector<double> paced_requests_ms(const std::string& path, const std::string& request, int count, int rate) {
  std::vector<double> out;
  const auto tick = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += tick;
    const auto t0 = Clock::now();
    if (ask(path, request).empty()) continue;
    out.push_back(ms_since(t0, Clock::now()));
  }
  return out;
}

// The game server's side of the steering rounds: when the first datagram of a round came
// through a relay (its source is not the player's direct link).
class Sink {
 public:
  explicit Sink(const std::string& server_ns) {
    thread_ = std::thread([this, server_ns] {
      if (!enter_netns(server_ns)) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kSinkPort);
      ::inet_pton(AF_INET, "198.18.9.9", &addr.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      ready_ = true;
      char buf[2048];
      while (!stop_) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        const auto now = Clock::now();
        if (n < 12) continue;
        std::uint32_t round = 0;
        std::int64_t sent_ns = 0;
        std::memcpy(&round, buf, 4);
        std::memcpy(&sent_ns, buf + 4, 8);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const bool via_relay = std::string(text) != "198.18.6.1";
        std::lock_guard lock(mutex_);
        if (via_relay && round == round_ && !first_) {
          first_ = now;
          first_sent_ = Clock::time_point(Clock::duration(sent_ns));
        }
      }
      ::close(fd);
    });
    const auto until = Clock::now() + 2s;
    while (!ready_ && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  void begin_round(std::uint32_t round) {
    std::lock_guard lock(mutex_);
    round_ = round;
    first_.reset();
  }
  // Arrival of the round's first tunnelled datagram and the time it was sent.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> first() {
    std::lock_guard lock(mutex_);
    if (!first_) return std::nullopt;
    return std::make_pair(*first_, first_sent_);
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::mutex mutex_;
  std::uint32_t round_ = 0;
  std::optional<Clock::time_point> first_;
  Clock::time_point first_sent_;
};

// A game in the player's namespace: one datagram per tick from a fixed source port.
class Game {
 public:
  Game(const std::string& player_ns, std::uint16_t port, std::uint32_t round, int rate) {
    thread_ = std::thread([=, this] {
      if (!enter_netns(player_ns)) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(kSinkPort);
      ::inet_pton(AF_INET, "198.18.9.9", &target.sin_addr);
      char payload[64] = {};
      const auto tick = std::chrono::microseconds(1'000'000 / rate);
      auto next = Clock::now();
      while (!stop_) {
        std::this_thread::sleep_until(next);
        next += tick;
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(payload, &round, 4);
        std::memcpy(payload + 4, &now, 8);
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
      }
      ::close(fd);
    });
  }
  ~Game() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void print_quantiles(const char* what, const std::vector<double>& ms, const char* target = "") {
  if (ms.empty()) {
    std::printf("  %-34s no samples\n", what);
    return;
  }
  const auto q = quantiles(ms);
  std::printf("  %-34s p50 %7.2f ms  p99 %7.2f ms  p99.9 %7.2f ms  worst %7.2f ms  (%zu)%s\n", what, q.p50, q.p99,
              q.p999, q.worst, ms.size(), target);
}

}  // namespace

int main() {
  kestrune::testing::clean_up_on_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: no usable /dev/net/tun\n");
    return 0;
  }
  World w("dbn");
  w.relay_log_level = "info";
  w.start_relays();
  // The game server is reached directly until the daemon steers a port into the tunnel.
  run_command({"ip", "netns", "exec", w.player(), "ip", "route", "add", "198.18.9.9/32", "via", "198.18.6.2"});
  const std::string server_ns = w.namespaces()[3];

  auto daemon = ChildProcess::start({.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                              "mount -t tmpfs tmpfs /run && exec \"$0\"", KESTRUNE_DAEMON_BIN},
                                     .env = {{"RELAY_SERVER_A", "198.18.1.2:4500"},
                                             {"RELAY_SERVER_B", "198.18.2.2:4500"},
                                             {"RELAY_PUBLIC_KEY", w.public_key()},
                                             {"KESTRUNE_LOG", "warn,kestrune_daemon=info"},
                                             {"NO_COLOR", "1"}},
                                     .unset_env = {"RELAY_SERVER"},
                                     .netns = w.player()});
  if (!daemon->wait_for("IPC Socket listening on /run/kestrune.sock", 10s)) {
    std::printf("the daemon did not start:\n%s\n", daemon->output().c_str());
    return 1;
  }
  const std::string path = "/proc/" + std::to_string(daemon->pid()) + "/root/run/kestrune.sock";

  std::printf("kestrune-daemon with two relays in network namespaces\n");
  const auto asked = Clock::now();
  ask(path, R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  std::optional<double> raised_ms;
  while (Clock::now() - asked < 15s) {
    if (ask(path, R"({"cmd":"STATUS"})").find("\"multipath_stats\"") != std::string::npos) {
      raised_ms = ms_since(asked, Clock::now());
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (!raised_ms) {
    std::printf("the tunnel did not come up:\n%s\n", daemon->output().c_str());
    return 1;
  }
  std::printf("  SET_OPTIMIZATION true to the first STATUS with multipath_stats: %.1f ms (target <= 300 ms)\n",
              *raised_ms);

  // Steering rounds: a port is handed to the daemon and a game starts on it. (A game that is
  // already playing keeps its direct road: a flow never changes path.)
  Sink sink(server_ns);
  std::vector<double> to_first, rule_in_force, transit;
  int missed = 0;
  for (std::uint32_t round = 1; round <= 20; ++round) {
    const auto port = static_cast<std::uint16_t>(41000 + round);
    sink.begin_round(round);
    const auto t0 = Clock::now();
    ask(path, R"({"cmd":"SYNC_GAME_PORTS","ports":[)" + std::to_string(port) + "]}");
    Game game(w.player(), port, round, 200);
    std::optional<std::pair<Clock::time_point, Clock::time_point>> first;
    while (!(first = sink.first()) && Clock::now() - t0 < 2s) std::this_thread::sleep_for(200us);
    if (first) {
      to_first.push_back(ms_since(t0, first->first));
      rule_in_force.push_back(std::max(0.0, ms_since(t0, first->second)));
      transit.push_back(ms_since(first->second, first->first));
    } else {
      ++missed;
    }
    ask(path, R"({"cmd":"SYNC_GAME_PORTS","ports":[]})");
  }
  std::printf("SYNC_GAME_PORTS with a game at 200 datagrams/s, 20 rounds (%d without a tunnelled datagram in 2 s):\n",
              missed);
  print_quantiles("to the first tunnelled arrival", to_first, "  (target <= 50 ms)");
  print_quantiles("  of which: until that send", rule_in_force);
  print_quantiles("  of which: its trip via the relay", transit);

  // Control socket figures while a steered game keeps the tunnel busy.
  ask(path, R"({"cmd":"SYNC_GAME_PORTS","ports":[42000]})");
  Game busy(w.player(), 42000, 0, 128);
  std::this_thread::sleep_for(1s);
  BareLineEcho bare("/tmp/kestrune-bench-daemon-" + std::to_string(::getpid()) + ".sock");
  const double bare_rate = round_trips_per_second(bare.path(), R"({"cmd":"PING"})", 3s);
  const double ping_rate = round_trips_per_second(path, R"({"cmd":"PING"})", 3s);
  std::printf("control socket, tunnel running with a game at 128 datagrams/s:\n");
  std::printf("  PING round trips on one connection: %.0f/s; bare line echo %.0f/s; ratio %.2f\n", ping_rate,
              bare_rate, bare_rate > 0 ? ping_rate / bare_rate : 0.0);
  const auto status_ms = paced_requests_ms(path, R"({"cmd":"STATUS"})", 3000, 100);
  const auto ping_ms = paced_requests_ms(path, R"({"cmd":"PING"})", 3000, 100);
  print_quantiles("STATUS, a connection each, 100/s", status_ms);
  print_quantiles("PING, a connection each, 100/s", ping_ms);
  if (!status_ms.empty() && !ping_ms.empty()) {
    std::printf("  STATUS/PING at p50: %.2f\n", quantiles(status_ms).p50 / quantiles(ping_ms).p50);
  }

  ask(path, R"({"cmd":"SET_OPTIMIZATION","enabled":false})");
  daemon->send_signal(SIGTERM);
  daemon->wait_exit(15s);
  return 0;
}
