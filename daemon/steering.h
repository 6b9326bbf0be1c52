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

// Parent -> children in the order the /proc listing gave them; unreadable entries are skipped.
using ProcessTree = std::map<std::uint32_t, std::vector<std::uint32_t>>;
ProcessTree read_process_tree(const std::filesystem::path& proc_root);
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

// Moves the processes the daemon moved (and that are still inside) back, removes the cgroup
// rule and directory. Leaves the policy routing to the caller.
asio::awaitable<void> release_game_cgroup(std::shared_ptr<DaemonState> state);

}  // namespace kestrune::daemon
