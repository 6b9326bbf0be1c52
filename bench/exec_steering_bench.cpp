// From the start of a game the desktop knows by name to its process in the game cgroup, with
// the tunnel already up: the real relays, daemon and desktop (no window), as the player runs
// them. A known game plays to keep the tunnel raised; then, one after another, a program named
// like a known game starts as the player and watches its own cgroup from its first
// instruction. Reported from the spawn of the program (an upper bound: the start goes through
// nsenter and setpriv first) and from its own first instruction.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/product_world.h"
#include "tests/system/udp_common.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune::testing;
using namespace kestrune::testing::product;
using namespace std::chrono_literals;

namespace {

std::int64_t field(const std::string& out, const std::string& name) {
  const auto at = out.find(name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + name.size() + 1));
}

void report(const char* what, std::vector<std::uint64_t> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-44s p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", what, percentile(us, 0.5) / 1000.0,
              percentile(us, 0.99) / 1000.0, us.empty() ? 0.0 : us.back() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::testing::clean_up_on_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int starts = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  if (const auto why = unavailable_reason(false)) {
    std::fprintf(stderr, "kestrune-bench-exec-steering: %s\n", why->c_str());
    return 1;
  }
  try {
    ProductWorld w("bx");
    w.start_hosted_side();
    w.start_session();
    if (!w.session_has_cgroup2()) throw std::runtime_error("no cgroup2 mount in the player's session");
    w.start_daemon();
    w.start_desktop(false);
    auto keeper = w.start_game(60, 600);
    for (int i = 0; i < 200 && !w.steered(); ++i) std::this_thread::sleep_for(50ms);
    if (!w.steered()) throw std::runtime_error("the tunnel was not raised: " + w.desktop()->output());
    std::this_thread::sleep_for(1500ms);  // the desktop's list is on the daemon by now

    std::vector<std::uint64_t> from_spawn, from_main;
    int missed = 0;
    for (int i = 0; i < starts; ++i) {
      const auto spawned = now_ns();
      auto probe = ChildProcess::start({.argv = w.in_session({(w.dir() / "cs2").string(), "probe"}, true)});
      probe->wait_exit(5s);
      const auto out = probe->output();
      const auto main_ns = field(out, "main_ns"), steered_ns = field(out, "steered_ns");
      if (steered_ns < 0 || main_ns < 0) {
        ++missed;
      } else {
        from_spawn.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, steered_ns - spawned) / 1000));
        from_main.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, steered_ns - main_ns) / 1000));
      }
      std::this_thread::sleep_for(100ms);  // a start now and then, not a fork storm
    }
    std::printf("Exec-time steering, %d starts of a known game with the tunnel up (%d never steered within 2 s):\n",
                starts, missed);
    report("spawn (nsenter, setpriv, exec) to steered", from_spawn);
    report("the game's first instruction to steered", from_main);
    // Why, when the daemon could not watch: its WARN, and the desktop's note of it.
    for (auto* p : {w.daemon(), w.desktop()}) {
      std::istringstream lines(p->output());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("at their start") != std::string::npos || line.find("not available") != std::string::npos) {
          std::printf("  %s\n", line.c_str());
        }
      }
    }
    keeper->send_signal(SIGINT);
    keeper->wait_exit(10s);
    return missed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune-bench-exec-steering: %s\n", e.what());
    return 1;
  }
}
