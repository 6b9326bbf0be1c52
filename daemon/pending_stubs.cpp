// TEMPORARY: placeholders for the steering and DNS routines until their implementations
// land; they change nothing on the system. Delete this file with that change.
#include "daemon/dns_redirect.h"
#include "daemon/steering.h"

namespace kestrune::daemon {

void set_policy_routing(DaemonState& state, bool on) { state.policy_routing_installed.exchange(on); }

asio::awaitable<void> sync_game_ports(std::shared_ptr<DaemonState>, std::vector<std::uint16_t>) { co_return; }

asio::awaitable<void> sync_game_pids(std::shared_ptr<DaemonState>, std::vector<std::uint32_t>) { co_return; }

asio::awaitable<void> release_game_cgroup(std::shared_ptr<DaemonState> state) {
  state->cgroup_active.exchange(false);
  co_return;
}

asio::awaitable<tl::expected<void, std::string>> enable_dns(std::shared_ptr<DaemonState>) {
  co_return tl::unexpected(std::string("DNS redirection is not built yet"));
}

asio::awaitable<void> disable_dns(std::shared_ptr<DaemonState> state) {
  state->dns_active.store(false);
  co_return;
}

}  // namespace kestrune::daemon
