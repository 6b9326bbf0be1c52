#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/async_mutex.h"
#include "base/command_runner.h"
#include "base/socket_address.h"
#include "base/udp_ports.h"
#include "client/tunnel.h"
#include "daemon/cgroup_kernel.h"

namespace kestrune::daemon {

// DNS settings of the default interface, as resolvectl printed them before redirection.
struct SavedLinkDns {
  std::string interface;
  std::vector<std::string> dns;
  std::vector<std::string> domains;

  bool operator==(const SavedLinkDns&) const = default;
};

struct GameCgroup {
  std::string root = "/sys/fs/cgroup";
  // Process id -> the cgroup path it had before the daemon moved it (as read from /proc).
  std::map<std::uint32_t, std::string> moved;
  // Why the game cgroup could not be made at the last attempt (empty when it could), and how
  // many attempts since the first one failed the same way: it is retried at each update of
  // the game's processes, and is logged once per change.
  std::string failure;
  std::uint64_t failure_repeats = 0;
};

// What this machine and the daemon itself hold, which no request may steer into the tunnel:
// the daemon's own UDP ports and the machine's own IPv4 addresses. Tests substitute it.
struct HostView {
  std::function<std::set<std::uint16_t>()> own_udp_ports;
  std::function<std::set<asio::ip::address_v4>()> own_addresses;
};

// The UDP ports that sockets of this process are bound to.
inline std::set<std::uint16_t> read_own_udp_ports(const std::filesystem::path& proc_self = "/proc/self") {
  return base::udp_ports_of_process(proc_self);
}
HostView system_host_view();

// The running embedded DNS forwarder (dns_redirect.h) and the crash-recovery record (recovery.h).
class DnsServerTask;
class RecoveryJournal;
class GameWatch;

// The daemon's one shared record. Each collection has its own async mutex; when a routine
// holds several, it takes them in the order tunnel_client (briefly), tunnel_stop, routed_ips,
// game_ports, game_cgroup. The flags are read without a lock.
struct DaemonState {
  base::SocketAddress nameshield_addr = base::SocketAddress::v4(0x7F000001, 5354);
  std::shared_ptr<base::CommandRunner> runner;
  // The tunnel's own slot: the tunnel task fills it once its client exists. Its lock is held
  // only for a copy of the handle, never across a suspension.
  std::shared_ptr<client::ClientSlot> tunnel_client = std::make_shared<client::ClientSlot>();
  std::shared_ptr<client::DirectRttProbe> direct_rtt = std::make_shared<client::DirectRttProbe>();
  base::AsyncGuarded<std::shared_ptr<DnsServerTask>> dns_server_task;
  base::AsyncGuarded<std::optional<SavedLinkDns>> saved_link_dns;
  base::AsyncGuarded<std::set<asio::ip::address_v4>> routed_ips;
  base::AsyncGuarded<std::set<std::uint16_t>> game_ports;
  base::AsyncGuarded<GameCgroup> game_cgroup;
  // The latest tunnel run, kept after its stop so that the next start can wait for its end.
  base::AsyncGuarded<client::TunnelTask> tunnel_stop;
  std::atomic<std::uint64_t> tunnel_generation{0};
  bool is_root = false;
  std::atomic<bool> dns_active{false};
  std::atomic<bool> optimization_active{false};
  std::atomic<bool> policy_routing_installed{false};
  std::atomic<bool> cgroup_active{false};
  // The connection-mark rules that keep each flow on the path it began on are installed.
  std::atomic<bool> flow_pinning{false};
  // Where the game cgroup meets the kernel (/proc, cgroup.procs writes); tests substitute it.
  CgroupKernel cgroup_kernel = system_cgroup_kernel();
  HostView host = system_host_view();
  // The game names that connected users watch for, and the process events behind them.
  std::shared_ptr<GameWatch> game_watch;
  // The runtime's executor, for work that starts outside it (process events); set by the server.
  std::optional<asio::any_io_executor> runtime;
  // Records each system change as it is made (root only), so a crash can be undone at start.
  std::shared_ptr<RecoveryJournal> recovery;

  // How each tunnel start is set up (environment, discovery, device); tests inject their own.
  client::TunnelOptions tunnel_options;
  // Keeps SWITCH_EGRESS requests one at a time: the slot's own lock cannot be held while a
  // switch waits for the relays.
  base::AsyncMutex egress_switch;

  DaemonState(std::shared_ptr<base::CommandRunner> command_runner, bool root)
      : runner(std::move(command_runner)), is_root(root) {}
};

// The state a fresh daemon starts with: the system command runner, is_root from the
// effective user id.
std::shared_ptr<DaemonState> make_daemon_state();

}  // namespace kestrune::daemon
