#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "daemon/cgroup_kernel.h"
#include "daemon/state.h"

namespace kestrune::daemon {

inline constexpr std::string_view kFirewallMark = "0x100";
inline constexpr std::string_view kRoutingTable = "100";
inline constexpr std::string_view kTunnelDevice = "tun_ks0";
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view kGameCgroupName = "kestrune-game";
// How a process inside the game cgroup reads its own cgroup in /proc.
inline constexpr std::string_view kGameCgroupPath = "/kestrune-game";

using Command = std::vector<std::string>;

// The exact argument lists that install and remove the steering; recovery undoes with the same.
Command policy_rule_add_command();
Command policy_route_add_command();
Command policy_rule_delete_command();
Command policy_table_flush_command();
Command port_rule_add_command(std::uint16_t port);
Command port_rule_delete_command(std::uint16_t port);
Command cgroup_rule_add_command();
Command cgroup_rule_delete_command();

// A UDP flow keeps the path it began on. The first packet of each flow that leaves while
// optimization is on records in the flow's connection mark whether it went out through the
// tunnel device (0x100) or not (0x200); every later packet takes that mark back and skips the
// marking rules. A flow marked direct is routed by table 102, which keeps for each game server
// the route it had before its host route into the tunnel. So a game's session that began
// direct stays direct when steering starts, and one that began in the tunnel stays there when
// its steering is withdrawn.
inline constexpr std::string_view kDirectMark = "0x200";
inline constexpr std::string_view kDirectTable = "102";
std::vector<Command> flow_pinning_add_commands();
std::vector<Command> flow_pinning_delete_commands();
// Installs the rules once (with optimization; root only). Where the kernel lacks the
// connection-mark match: one WARN, and steering works as before.
void install_flow_pinning(DaemonState& state);
// `ip route replace <ip>/32 ... table 102` that keeps the route `ip route get <ip>` printed
// (before the host route into the tunnel), or nothing when that route is the tunnel's already.
std::optional<Command> direct_route_command(asio::ip::address_v4 ip, std::string_view ip_route_get_output);
Command direct_route_delete_command(asio::ip::address_v4 ip);

// Parent -> children in the order the /proc listing gave them; unreadable entries are skipped.
using ProcessTree = std::map<std::uint32_t, std::vector<std::uint32_t>>;
ProcessTree read_process_tree(const std::filesystem::path& proc_root);
// The same tree cut down to `roots` and what runs below them, from the kernel's per-thread
// children lists: a few reads per process of the game instead of one per process of the machine.
// Nothing when the kernel keeps no such lists (the whole tree has to be read then).
std::optional<ProcessTree> read_process_subtrees(const std::filesystem::path& proc_root,
                                                 std::span<const std::uint32_t> roots);
// The requested ids and all their descendants, each once, in depth-first order from the last
// requested id back (the order the moves happen in).
std::vector<std::uint32_t> collect_targets(const ProcessTree& tree, std::span<const std::uint32_t> requested);
// The cgroup v2 path of a process ("0::" line of /proc/<pid>/cgroup), or nothing.
std::optional<std::string> read_cgroup_path(const std::filesystem::path& proc_root, std::uint32_t pid);

// Moves recorded processes back to the cgroup they came from, when they are still in the game
// cgroup; processes that exited or that another tool moved elsewhere are left alone. Returns
// those that are still there and could not be moved.
std::map<std::uint32_t, std::string> move_back(const CgroupKernel& kernel, const std::string& root,
                                               const std::map<std::uint32_t, std::string>& moved);

// Swaps policy_routing_installed to `on` and runs the matching commands only when it changed.
void set_policy_routing(DaemonState& state, bool on);

// SYNC_GAME_PORTS: one marking rule per UDP source port of the list.
asio::awaitable<void> sync_game_ports(std::shared_ptr<DaemonState> state, std::vector<std::uint16_t> ports);

// The real uid of a process (/proc/<pid>/status), or nothing.
std::optional<std::uint32_t> read_real_uid(const std::filesystem::path& proc_root, std::uint32_t pid);

// SYNC_GAME_PIDS: the processes and their descendants into the game cgroup; [] releases it.
// With an `owner`, only processes whose real uid is that are moved; init and the daemon never.
asio::awaitable<void> sync_game_pids(std::shared_ptr<DaemonState> state, std::vector<std::uint32_t> pids,
                                     std::optional<std::uint32_t> owner = std::nullopt);

// A process that has just started a game's program: into the game cgroup at once (no tree walk:
// it has no children yet), when optimization is on and it is `owner`'s. True when it moved.
asio::awaitable<bool> steer_started_process(std::shared_ptr<DaemonState> state, std::uint32_t pid,
                                            std::uint32_t owner);

// Moves the processes the daemon moved (and that are still inside) back, removes the cgroup
// rule and directory. Leaves the policy routing to the caller.
asio::awaitable<void> release_game_cgroup(std::shared_ptr<DaemonState> state);

}  // namespace kestrune::daemon
