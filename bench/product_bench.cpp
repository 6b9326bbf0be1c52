// The whole product under a game at 200, 2,000 and 20,000 datagrams/s, against the same game
// played direct, in one run: game-visible loss and round trip p50/p99, and the CPU time of the
// daemon, the desktop (with the commands it runs) and the two relays per 1,000 game datagrams,
// with the wake-ups of the daemon and the desktop per second. Then the player's machine at rest:
// the tunnel up, no game, the page polling as an open window does. At the end, the goals for the
// player's machine against this run's figures.
// Needs root (network namespaces).
// Usage: kestrune-bench-product [seconds per measurement] [rate,...]   (the goals need all three rates)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/product_world.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune::testing;
using namespace kestrune::testing::product;
using namespace std::chrono_literals;

namespace {

// Context switches of every thread of a process, voluntary or not: each is a wake-up.
double switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(dir);
  return total;
}

struct Cpu {
  double daemon = 0, desktop = 0, relays = 0;
  double daemon_wakeups = 0, desktop_wakeups = 0;
  double daemon_commands = 0;  // what the daemon's children (ping, ip, iptables) used
};

Cpu sample(ProductWorld& w) {
  Cpu c;
  const auto d = cpu_time(w.daemon()->pid());
  const auto k = cpu_time(w.desktop()->pid());
  c.daemon = d.self;
  c.daemon_commands = d.children;
  c.desktop = k.self + k.children;
  for (int i = 0; i < 2; ++i) c.relays += cpu_time(w.tunnel_world().relay_pid(i)).self;
  c.daemon_wakeups = switches(w.daemon()->pid());
  c.desktop_wakeups = switches(w.desktop()->pid());
  return c;
}

Cpu difference(const Cpu& after, const Cpu& before) {
  return {after.daemon - before.daemon,
          after.desktop - before.desktop,
          after.relays - before.relays,
          after.daemon_wakeups - before.daemon_wakeups,
          after.desktop_wakeups - before.desktop_wakeups,
          after.daemon_commands - before.daemon_commands};
}

struct Measured {
  std::map<std::string, double> game;
  Cpu cpu;
};

// One GET over a fresh connection, as the page's fetch makes it; the answer is read and dropped.
void get(const char* path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4545);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{.tv_sec = 3, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

// The page of an open window asks for the games every 1.5 s and for the status every 2 s. Its
// requests come from a thread inside the player's namespace, without starting a process per
// request, whose exec would wake the daemon's game watch as no page does.
class PagePoller {
 public:
  explicit PagePoller(ProductWorld& w)
      : thread_([this, netns = "/run/netns/" + w.player()] {
          const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
          if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "kestrune-bench-product: cannot enter %s: the page does not poll\n", netns.c_str());
            if (ns >= 0) ::close(ns);
            return;
          }
          ::close(ns);
          auto next_games = std::chrono::steady_clock::now();
          auto next_status = next_games;
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_games) {
              get("/api/games");
              next_games += 1500ms;
            }
            if (now >= next_status) {
              get("/api/status");
              next_status += 2s;
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~PagePoller() {
    stop_ = true;
    thread_.join();
  }
  PagePoller(const PagePoller&) = delete;
  PagePoller& operator=(const PagePoller&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Plays `seconds` at `rate` after a lead-in, and measures only the part after it.
Measured measure(ProductWorld& w, double rate, int seconds, const std::string& name, const std::string& target) {
  auto game = w.start_game(rate, seconds + 10, name, target);
  std::this_thread::sleep_for(3s);  // detected, steered, settled
  if (name == "cs2") {
    if (!w.steered()) throw std::runtime_error("the game was not steered into the tunnel");
    // The session that began before the tunnel keeps its direct road; the next one is carried.
    ProductWorld::new_session(*game, 1);
    std::this_thread::sleep_for(500ms);
  }
  game->send_signal(SIGUSR1);
  const auto before = sample(w);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sample(w);
  game->send_signal(SIGUSR1);
  game->send_signal(SIGINT);
  game->wait_exit(30s);
  Measured m;
  m.game = fields(game->output(), "SEGMENT 1");
  if (m.game.empty()) throw std::runtime_error("no result from the game: " + game->output());
  m.cpu = difference(after, before);
  return m;
}

// The tunnel stays up when the game has gone; the window stays open and its page polls.
Cpu measure_rest(ProductWorld& w, int seconds) {
  PagePoller poller(w);
  std::this_thread::sleep_for(12s);  // the desktop's last passes over the gone game, then rest
  if (!w.tun_present()) throw std::runtime_error("the tunnel went down with the game");
  const auto before = sample(w);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return difference(sample(w), before);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  kestrune::testing::clean_up_on_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  if (const auto why = unavailable_reason(false)) {
    std::fprintf(stderr, "kestrune-bench-product: %s\n", why->c_str());
    return 1;
  }
  try {
    ProductWorld w("bp");
    w.start_hosted_side();
    w.start_session();
    w.start_daemon();
    w.start_desktop(false);
    std::printf("Whole product (daemon, desktop, relays A and B, adaptive redundancy) vs the same game direct;\n"
                "%d s measured per row after a 3 s lead-in. CPU: ms of CPU time per 1,000 game datagrams.\n\n",
                seconds);
    std::printf("%8s  %-7s  %9s  %8s  %9s  %9s  %9s  %9s  %9s  %9s  %11s  %11s\n", "rate/s", "road", "sent",
                "loss %", "p50 ms", "p99 ms", "daemon", "its cmds", "desktop", "relays", "daemon wk/s",
                "desktop wk/s");
    std::map<double, Measured> tunnelled;
    std::vector<double> rates = {200.0, 2000.0, 20000.0};
    if (argc > 2) {
      rates.clear();
      std::istringstream list(argv[2]);
      for (std::string rate; std::getline(list, rate, ',');) rates.push_back(std::stod(rate));
    }
    for (const double rate : rates) {
      for (const bool direct : {false, true}) {
        const auto m = direct ? measure(w, rate, seconds, "udpgame", kDirectServer)
                              : measure(w, rate, seconds, "cs2", kGameServer);
        const double per_k = 1000.0 * 1000.0 / std::max(1.0, m.game.at("sent"));  // s -> ms, per 1,000
        std::printf("%8.0f  %-7s  %9.0f  %8.3f  %9.3f  %9.3f", rate, direct ? "direct" : "tunnel", m.game.at("sent"),
                    m.game.at("loss_pct"), m.game.at("p50_us") / 1000.0, m.game.at("p99_us") / 1000.0);
        if (direct) {
          std::printf("  %9s  %9s  %9s  %9s  %11s  %11s\n", "-", "-", "-", "-", "-", "-");
        } else {
          tunnelled[rate] = m;
          std::printf("  %9.2f  %9.2f  %9.2f  %9.2f  %11.0f  %11.0f\n", m.cpu.daemon * per_k,
                      m.cpu.daemon_commands * per_k, m.cpu.desktop * per_k, m.cpu.relays * per_k,
                      m.cpu.daemon_wakeups / seconds, m.cpu.desktop_wakeups / seconds);
        }
      }
    }
    const auto rest = measure_rest(w, std::max(seconds, 30));
    const double rest_seconds = std::max(seconds, 30);
    std::printf("\nAt rest (tunnel up, no game, the page polling), %.0f s: daemon %.3f %% of a core (%.0f wake-ups/s; "
                "its commands %.3f %%), desktop %.3f %% (%.0f wake-ups/s), relays %.3f %%\n",
                rest_seconds, 100 * rest.daemon / rest_seconds, rest.daemon_wakeups / rest_seconds,
                100 * rest.daemon_commands / rest_seconds, 100 * rest.desktop / rest_seconds,
                rest.desktop_wakeups / rest_seconds, 100 * rest.relays / rest_seconds);

    if (!tunnelled.contains(200.0) || !tunnelled.contains(20000.0)) return 0;
    const auto& at200 = tunnelled.at(200.0);
    const double both_per_k = (at200.cpu.daemon + at200.cpu.daemon_commands + at200.cpu.desktop) * 1e6 / std::max(1.0, at200.game.at("sent"));
    const auto& at20k = tunnelled.at(20000.0);
    const double daemon_us = (at20k.cpu.daemon + at20k.cpu.daemon_commands) * 1e6 / std::max(1.0, at20k.game.at("sent"));
    const double rest_pct = 100 * (rest.daemon + rest.daemon_commands + rest.desktop) / rest_seconds;
    std::printf("\nGoals for the player's machine (the daemon with its commands; CPU times are read in ticks of "
                "%ld ms):\n",
                1000 / ::sysconf(_SC_CLK_TCK));
    std::printf("  200/s: daemon + desktop %.1f ms per 1,000 datagrams (goal <= 50): %s\n", both_per_k,
                verdict(both_per_k <= 50));
    std::printf("  20,000/s: daemon %.1f us per datagram (goal <= 10): %s\n", daemon_us, verdict(daemon_us <= 10));
    std::printf("  at rest: daemon + desktop %.3f %% of a core (goal <= 0.3 %%): %s\n", rest_pct,
                verdict(rest_pct <= 0.3));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune-bench-product: %s\n", e.what());
    return 1;
  }
  return 0;
}
