// The tunnel against the direct path, in one run on one namespace topology (needs root):
// echo round trips through relays and tunnel minus the direct round trip (p50, p99 over
// 10,000 one-at-a-time echoes), and the highest rate each path carries with less than 0.1 %
// loss. Prints the figures; exits 0 also when it has to skip.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/system/tunnel_world.h"

using namespace kestrune::testing::tunnel;
using kestrune::testing::ChildProcess;

namespace {

std::map<std::string, double> run_game(World& w, std::vector<std::string> args) {
  args.insert(args.begin(), KESTRUNE_UDP_GAME_BIN);
  auto game = ChildProcess::start({.argv = args, .netns = w.player()});
  game->wait_exit(120s);
  return parse_result(game->output());
}

// Highest rate from the ladder with less than 0.1 % loss over two seconds.
int highest_clean_rate(World& w, const std::string& target) {
  int best = 0;
  for (int rate : {2000, 5000, 10000, 20000, 40000, 80000}) {
    const auto r = run_game(w, {"play", target, std::to_string(rate * 2), std::to_string(rate), "200"});
    const double loss = r.count("loss_pct") ? r.at("loss_pct") : 100.0;
    std::printf("  %-22s %6d/s loss %.3f %%\n", target.c_str(), rate, loss);
    if (loss >= 0.1) break;
    best = rate;
  }
  return best;
}

}  // namespace

int main() {
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: no usable /dev/net/tun\n");
    return 0;
  }
  World w("bench");
  w.relay_log_level = "info";
  w.bring_up("adaptive");
  std::this_thread::sleep_for(4s);  // past the first seconds of duplication

  const auto direct = run_game(w, {"pingpong", "198.18.6.2:27015", "10000"});
  const auto tunnel = run_game(w, {"pingpong", kGameServer, "10000"});
  const double added_p50 = tunnel.at("p50_us") - direct.at("p50_us");
  const double added_p99 = tunnel.at("p99_us") - direct.at("p99_us");
  std::printf("echo round trip, 10000 echoes: direct p50 %.0f us p99 %.0f us; tunnel p50 %.0f us p99 %.0f us\n",
              direct.at("p50_us"), direct.at("p99_us"), tunnel.at("p50_us"), tunnel.at("p99_us"));
  std::printf("added by the tunnel: p50 %.0f us (target <= 150), p99 %.0f us (target <= 400)\n", added_p50, added_p99);

  std::printf("rate with < 0.1 %% loss:\n");
  const int direct_rate = highest_clean_rate(w, "198.18.6.2:27015");
  const int tunnel_rate = highest_clean_rate(w, kGameServer);
  std::printf("highest clean rate: direct %d/s, tunnel %d/s, ratio %.2f (target >= 0.3)\n", direct_rate, tunnel_rate,
              direct_rate > 0 ? static_cast<double>(tunnel_rate) / direct_rate : 0.0);
  std::printf("%s", w.stop_tunnel().substr(0, 0).c_str());
  return 0;
}
