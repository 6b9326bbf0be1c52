#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "daemon/state.h"

namespace kestrune::daemon {

// Installs (on) or removes (off) the fwmark rule and table 100, only when the flag flips.
void set_policy_routing(DaemonState& state, bool on);
// SYNC_GAME_PORTS: one marking rule per UDP source port, while optimization is on.
asio::awaitable<void> sync_game_ports(std::shared_ptr<DaemonState> state, std::vector<std::uint16_t> ports);
// SYNC_GAME_PIDS: the processes and their descendants go into the game cgroup.
asio::awaitable<void> sync_game_pids(std::shared_ptr<DaemonState> state, std::vector<std::uint32_t> pids);
// Moves the daemon's processes back, removes the cgroup and its rule. Policy routing is left alone.
asio::awaitable<void> release_game_cgroup(std::shared_ptr<DaemonState> state);

}  // namespace kestrune::daemon
