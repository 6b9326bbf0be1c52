// The whole product under a game at 200, 2,000 and 20,000 datagrams/s, against the same game
// played direct, in one run: game-visible loss and round trip p50/p99, and the CPU time of the
// daemon, the desktop (with the commands it runs) and the two relays per 1,000 game datagrams.
// Needs root (network namespaces). Usage: kestrune-bench-product [seconds per measurement]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/system/product_world.h"

using namespace kestrune::testing;
using namespace kestrune::testing::product;
using namespace std::chrono_literals;

namespace {

struct Cpu {
  double daemon = 0, desktop = 0, relays = 0;
};

Cpu sample(ProductWorld& w) {
  Cpu c;
  const auto d = cpu_time(w.daemon()->pid());
  const auto k = cpu_time(w.desktop()->pid());
  c.daemon = d.self;
  c.desktop = k.self + k.children;
  for (int i = 0; i < 2; ++i) c.relays += cpu_time(w.tunnel_world().relay_pid(i)).self;
  return c;
}

struct Measured {
  std::map<std::string, double> game;
  Cpu cpu;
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
  m.cpu = {after.daemon - before.daemon, after.desktop - before.desktop, after.relays - before.relays};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("%8s  %-7s  %9s  %8s  %9s  %9s  %9s  %9s  %9s\n", "rate/s", "road", "sent", "loss %", "p50 ms",
                "p99 ms", "daemon", "desktop", "relays");
    for (const double rate : {200.0, 2000.0, 20000.0}) {
      for (const bool direct : {false, true}) {
        const auto m = direct ? measure(w, rate, seconds, "udpgame", kDirectServer)
                              : measure(w, rate, seconds, "cs2", kGameServer);
        const double per_k = 1000.0 * 1000.0 / std::max(1.0, m.game.at("sent"));  // s -> ms, per 1,000
        std::printf("%8.0f  %-7s  %9.0f  %8.3f  %9.3f  %9.3f", rate, direct ? "direct" : "tunnel", m.game.at("sent"),
                    m.game.at("loss_pct"), m.game.at("p50_us") / 1000.0, m.game.at("p99_us") / 1000.0);
        if (direct) std::printf("  %9s  %9s  %9s\n", "-", "-", "-");
        else std::printf("  %9.2f  %9.2f  %9.2f\n", m.cpu.daemon * per_k, m.cpu.desktop * per_k, m.cpu.relays * per_k);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune-bench-product: %s\n", e.what());
    return 1;
  }
  return 0;
}
