/*
 * Builds the default state of a running daemon and the host view that queries the real machine for
 * its UDP ports and IPv4 addresses.
 */
#include "daemon/state.h"

#include "daemon/game_watch.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kestrune::daemon {

namespace fs = std::filesystem;

// Lists every interface's IPv4 address; a failed getifaddrs yields an empty set. ntohl turns the
// address into the host order that address_v4 expects.
HostView system_host_view() {
  return HostView{
      .own_udp_ports = [] { return read_own_udp_ports(); },
      .own_addresses =
          [] {
            std::set<asio::ip::address_v4> out;
            ifaddrs* list = nullptr;
            if (::getifaddrs(&list) != 0) return out;
            for (auto* a = list; a; a = a->ifa_next) {
              if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
              const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
              out.insert(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
            }
            ::freeifaddrs(list);
            return out;
          },
  };
}

// Root means an effective uid of 0.
std::shared_ptr<DaemonState> make_daemon_state() {
  auto state = std::make_shared<DaemonState>(base::system_command_runner(), ::geteuid() == 0);
  state->game_watch = std::make_shared<GameWatch>();
  return state;
}

}  // namespace kestrune::daemon
