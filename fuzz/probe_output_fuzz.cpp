/*
 * Feeds one arbitrary text to every parser of tool output in turn, then passes each parsed result
 * to the helpers that consume it.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/monitor.h"
#include "desktop/prober.h"
#include "desktop/scanner.h"

using namespace kestrune;

// The texts of ping, traceroute, ip, ss and /proc that the desktop reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktop::parse_ping_time(text);
  auto hops = desktop::parse_traceroute(text);
  for (const auto& hop : hops) {
    // Hop numbers start at 1, so a zero hop fails the run.
    if (hop.number == 0) std::abort();
    (void)desktop::hop_rtt_ms(hop);
  }
  (void)desktop::select_route_hops(hops, {});
  (void)desktop::parse_default_gateway(text);
  // Pid 42 is arbitrary; every returned socket must carry a nonzero local port.
  for (const auto& socket : desktop::sockets_of_pid(text, 42)) {
    if (socket.local_port == 0) std::abort();
    (void)desktop::server_address_of_peer(socket.peer);
  }
  // The game id read from the text also goes through the classification and naming helpers.
  auto id = desktop::game_id_of_comm(text);
  (void)desktop::is_never_game(id);
  (void)desktop::display_name(id);
  return 0;
}
