// The whole road of a game datagram, live: builds the namespace world (player with the tunnel
// on tun_ks0, relays A and B peered with one key, a game server echoing at 198.18.9.9), plays a
// game at 200 datagrams/s through the tunnel and prints the tunnel's route statistics while it
// runs. Needs root. Usage: kestrune_tunnel_demo [seconds] (KESTRUNE_REDUNDANCY picks the mode).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/netns.h"
#include "tests/system/tunnel_world.h"

using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// Prints the lines of `text` after `printed` that contain `needle`; returns the new position.
std::size_t print_new_lines(const std::string& text, std::size_t printed, const char* needle) {
  while (true) {
    const auto end = text.find('\n', printed);
    if (end == std::string::npos) return printed;
    const auto line = text.substr(printed, end - printed);
    if (line.find(needle) != std::string::npos) std::printf("  %s\n", line.c_str() + line.find(needle));
    printed = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto why = netns_unavailable_reason()) {
    std::fprintf(stderr, "kestrune_tunnel_demo: %s\n", why->c_str());
    return 1;
  }
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const char* mode_env = std::getenv("KESTRUNE_REDUNDANCY");
  const std::string mode = mode_env ? mode_env : "adaptive";
  try {
    tunnel::World world("demo");
    std::printf("Starting relays A (198.18.1.2:4500) and B (198.18.2.2:4500), the game server echo at %s,\n"
                "and the tunnel on the player (mode %s)...\n",
                tunnel::kGameServer.c_str(), mode.c_str());
    world.bring_up(mode);
    std::printf("Tunnel up, egress relay %c. Playing %d s at %d datagrams/s through tun_ks0:\n",
                world.egress() == 0 ? 'A' : 'B', seconds, tunnel::kRate);
    auto game = world.start_game(tunnel::kGameServer, seconds * tunnel::kRate, tunnel::kRate);
    std::size_t printed = world.tunnel_output().size();
    while (game->running()) {
      std::this_thread::sleep_for(200ms);
      printed = print_new_lines(world.tunnel_output(), printed, "Route statistics");
    }
    const auto result = game->output();
    const auto at = result.find("RESULT ");
    std::printf("Game: %s\n", at == std::string::npos ? "no result" : result.substr(at + 7).c_str());
    const auto log = world.stop_tunnel();
    print_new_lines(log, printed, "Tunnel counters");
    std::printf("Tunnel stopped; namespaces removed.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune_tunnel_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
