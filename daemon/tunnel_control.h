#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "control/ipc.h"
#include "daemon/state.h"
#include "daemon/steering.h"  // kTunnelDevice

namespace kestrune::daemon {

// SET_OPTIMIZATION true: starts the tunnel task and its silence watchdog.
asio::awaitable<void> enable_optimization(std::shared_ptr<DaemonState> state);
// SET_OPTIMIZATION false and shutdown: stops the tunnel and removes every route and rule the
// daemon installed, also when optimization was off. Never fails.
asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state);
// SYNC_ROUTES: host routes through the tunnel for the game servers, never for the relays.
asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState> state, std::vector<asio::ip::address_v4> ips);
// SWITCH_EGRESS: the reply, "ok" or "error" with its message.
asio::awaitable<control::IpcResponse> switch_egress(std::shared_ptr<DaemonState> state);

// The tunnel publishes its client (and STATUS shows it) before it makes its device, so routes
// that name the device may have been refused in between ("Device for nexthop is not up"). The
// returned factory makes the device with `make` (the tunnel's own default when empty) and then
// installs again every route of the daemon's sets that points into it.
client::InterceptorFactory device_then_routes(std::shared_ptr<DaemonState> state, asio::any_io_executor ex,
                                              client::InterceptorFactory make);

// The watchdog of one tunnel start; ends when optimization goes off or a newer start exists.
asio::awaitable<void> run_watchdog(std::shared_ptr<DaemonState> state, std::uint64_t generation);
// Pings the latest game server every 3 s while the tunnel runs; the ping runs off the runtime.
asio::awaitable<void> run_direct_rtt_monitor(std::shared_ptr<DaemonState> state,
                                             std::shared_ptr<client::DirectRttProbe> probe);

// Milliseconds from one ping's output ("time=12.4", "tempo=12,4", "time<1" halved); 0 when none.
double parse_ping_ms(std::string_view output);

// The statistics of the running tunnel for STATUS, or nothing without a tunnel client.
std::optional<control::MultipathStatsReport> multipath_stats_report(DaemonState& state);

}  // namespace kestrune::daemon
