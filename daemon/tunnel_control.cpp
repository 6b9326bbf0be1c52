/*
 * Runs the daemon's side of the optimization tunnel. enable_optimization stops the previous tunnel
 * run and waits for it to end, then starts a new run whose device factory reinstalls the steering
 * routes once the device exists, and launches a watchdog tied to a generation number.
 * disable_optimization clears the client, stops the run, and removes routes, port rules, the game
 * cgroup, policy routing and flow pinning, writing each removal and each failure to the recovery
 * journal. sync_routes brings the set of routed addresses to a requested list and refuses special,
 * relay and local addresses. Locks are taken in one order: tunnel_stop, routed_ips, game_ports,
 * game_cgroup.
 */
#include "daemon/tunnel_control.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/duration_text.h"
#include "base/log.h"
#include "base/log_limiter.h"
#include "base/task_errors.h"
#include "client/handshake_driver.h"
#include "client/interceptor.h"
#include "client/session.h"
#include "daemon/control.h"
#include "daemon/recovery.h"
#include "daemon/steering.h"

namespace kestrune::daemon {
namespace {

using namespace std::chrono_literals;

// How often the watchdog checks for silence.
constexpr auto kWatchdogPeriod = 1s;
// Silence of at least this long is warned about.
constexpr auto kSilenceLimit = 5s;
// Interval between direct-path pings.
constexpr auto kDirectRttPeriod = 3s;
// A target last seen this long ago is no longer pinged, and its RTT reads as unknown.
constexpr auto kTargetFreshness = 30s;
// Next hop given to every host route into the tunnel device.
const asio::ip::address_v4 kTunnelGateway = asio::ip::make_address_v4("10.8.0.1");
// Address the real tunnel device is created with.
const asio::ip::address_v4 kTunnelAddress = asio::ip::make_address_v4("10.16.0.2");

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::tunnel_control");
  return l;
}

// Pings block for up to a second; they run here so the runtime's workers never wait on them.
asio::thread_pool& blocking_pool() {
  // One thread, so pings run one at a time.
  static asio::thread_pool pool(1);
  return pool;
}


// A coroutine of its own rather than a lambda: a lambda's captures would die with the
// temporary closure while the command still runs on the pool.
asio::awaitable<tl::expected<base::CommandResult, std::string>> run_command(std::shared_ptr<base::CommandRunner> runner,
                                                                            std::vector<std::string> argv) {
  // The runner and the argument list live in the coroutine frame for as long as the command runs.
  co_return runner->run(argv);
}

// Non-IPv4 addresses give nothing, so they are never treated as relays.
std::optional<asio::ip::address_v4> v4_of(const base::SocketAddress& a) {
  if (!a.is_v4()) return std::nullopt;
  return asio::ip::address_v4(a.v4_host_order());
}

std::optional<std::string_view> unroutable_reason(asio::ip::address_v4 ip) {
  const auto v = ip.to_uint();
  if (ip.is_unspecified()) return "the unspecified address";
  if (ip.is_loopback()) return "a loopback address";
  if (ip.is_multicast()) return "a multicast address";
  if (v == 0xFFFFFFFFu) return "the broadcast address";
  if ((v >> 16) == 0xA9FEu) return "a link-local address";
  return std::nullopt;
}

// One limiter shared by every refusal warning from sync_routes.
base::LogLimiter& refused_routes() {
  static base::LogLimiter limiter("route refused");
  return limiter;
}

// The relays' addresses as far as they are known: the configured and built-in endpoints from
// the start, and those of the running tunnel (which may come from discovery).
std::set<asio::ip::address_v4> known_relay_addresses(DaemonState& state) {
  std::set<asio::ip::address_v4> out;
  auto add = [&out](const base::SocketAddress& a) {
    if (auto v4 = v4_of(a)) out.insert(*v4);
  };
  // An environment set in the tunnel options is used in place of the one read from the process.
  const auto env =
      state.tunnel_options.environment ? *state.tunnel_options.environment : client::TunnelEnvironment::from_environment();
  for (const auto& text : {env.relay_server_a, env.relay_server, env.relay_server_b}) {
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (auto a = base::parse_socket_address(item)) add(*a);
      // With no comma left, the rest becomes empty and the loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  const auto defaults = client::default_relay_endpoints();
  add(defaults.a);
  add(defaults.b);
  // The running client's routes may point at relays the configuration does not name.
  if (auto client = state.tunnel_client->get()) {
    for (auto route : {client::RouteId::A, client::RouteId::B}) add(client->route_address(route));
  }
  return out;
}

// The number after `marker` followed by `sign`, if the text has one there.
std::optional<double> number_after(std::string_view output, std::string_view marker, char sign) {
  // The marker and sign are searched together, for example "time=" or "time<".
  const std::string key = std::string(marker) + sign;
  const auto at = output.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string run;
  // Collects digits, dots and commas up to the first other character, turning commas into dots:
  // "12,4 ms" becomes "12.4".
  for (char c : output.substr(at + key.size())) {
    if ((c < '0' || c > '9') && c != '.' && c != ',') break;
    run += c == ',' ? '.' : c;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run that is empty, or that from_chars reads only in part (for example "1.2.3"), gives no
  // number.
  if (run.empty() || ec != std::errc{} || ptr != run.data() + run.size()) return std::nullopt;
  // "<1" only bounds the reply time, so half the bound is reported: 0.5 ms.
  return sign == '<' ? value / 2 : value;
}

// Takes the locks in the daemon's order, so it runs wholly before or after a change to the sets
// or to the policy routing; `replace` makes a route that did get in a no-op.
asio::awaitable<void> reinstall_device_routes(std::shared_ptr<DaemonState> state) {
  // A run stopped before its device was made does nothing here.
  if (!state->optimization_active.load()) co_return;
  auto routed = co_await state->routed_ips.lock();
  for (const auto& ip : *routed) {
    (void)client::LinuxTunInterceptor::add_host_route(*state->runner, ip, kTunnelGateway, std::string(kTunnelDevice));
  }
  // These locks are not used below; taking them waits out any holder that is changing ports or the
  // cgroup.
  auto ports = co_await state->game_ports.lock();
  auto cgroup = co_await state->game_cgroup.lock();
  // The default route in the policy table is re-added only while policy routing is marked
  // installed.
  if (state->policy_routing_installed.load()) state->runner->run(policy_route_add_command());
}

}  // namespace

// Wraps a device factory. The given one is used if set, otherwise a real tun device is created.
// After a success it spawns a reinstall of the routes on `ex`, so routes that the kernel refused
// before the device existed get in.
client::InterceptorFactory device_then_routes(std::shared_ptr<DaemonState> state, asio::any_io_executor ex,
                                              client::InterceptorFactory make) {
  return [state = std::move(state), ex = std::move(ex), make = std::move(make)]() {
    auto made = make ? make() : client::LinuxTunInterceptor::create(std::string(kTunnelDevice), kTunnelAddress)
                                    .map([](auto tun) { return std::shared_ptr<client::Interceptor>(std::move(tun)); });
    // A failed device is returned as it is, with no reinstall.
    if (made) {
      asio::co_spawn(ex, reinstall_device_routes(state), base::log_escaped_exception(log(), "device routes"));
    }
    return made;
  };
}

// Tries "time" and then "tempo" and returns the first number found; 0 when neither gives one. Each
// marker picks "=" if the text has "marker=" anywhere, so "time=abc tempo=3,5" falls through to
// tempo and gives 3.5.
double parse_ping_ms(std::string_view output) {
  for (std::string_view marker : {"time", "tempo"}) {
    // "=" is looked for first; only when the text has none, "<" (sub-millisecond replies).
    const char sign = output.find(std::string(marker) + '=') != std::string_view::npos ? '=' : '<';
    if (auto v = number_after(output, marker, sign)) return *v;
  }
  return 0;
}

// No client means no report. Microsecond figures are divided by 1000 into milliseconds, and loss
// counters by 10, so a stored 25 reports 2.5 %.
std::optional<control::MultipathStatsReport> multipath_stats_report(DaemonState& state) {
  auto client = state.tunnel_client->get();
  if (!client) return std::nullopt;
  const auto s = client->stats();
  // A probe value of 0 means no fresh target or no reply, and is reported as absent.
  const auto direct_us = state.direct_rtt->rtt_us.load();
  return control::MultipathStatsReport{
      .route_a = base::format_socket_address(s.route_a),
      .route_b = base::format_socket_address(s.route_b),
      .rtt_a_ms = static_cast<double>(s.rtt_a_us) / 1000.0,
      .rtt_b_ms = static_cast<double>(s.rtt_b_us) / 1000.0,
      .rx_count_a = s.received_a,
      .rx_count_b = s.received_b,
      .jitter_a_ms = static_cast<double>(s.jitter_a_us) / 1000.0,
      .jitter_b_ms = static_cast<double>(s.jitter_b_us) / 1000.0,
      .loss_a_pct = static_cast<double>(s.loss_a) / 10.0,
      .loss_b_pct = static_cast<double>(s.loss_b) / 10.0,
      .down_a = s.down_a,
      .down_b = s.down_b,
      .egress = s.egress_is_b ? "B" : "A",
      .direct_rtt_ms = direct_us == 0 ? std::nullopt : std::optional<double>(static_cast<double>(direct_us) / 1000.0),
      .primary = s.primary_is_b ? "B" : "A",
      .duplicating = s.duplicating,
      .fec = s.fec,
  };
}

asio::awaitable<void> enable_optimization(std::shared_ptr<DaemonState> state) {
  log()->info("Enabling ZIR network-level optimization");
  // A second enable while active leaves the running tunnel alone.
  if (state->optimization_active.load()) co_return;
  auto ex = co_await asio::this_coro::executor;

  // A copy: the hooks set below wrap the state's own options without changing them.
  client::TunnelOptions options = state->tunnel_options;
  options.direct_rtt_monitor = [state](std::shared_ptr<client::DirectRttProbe> probe) {
    return run_direct_rtt_monitor(state, std::move(probe));
  };
  // The wrapper keeps the configured factory, or none, and adds the route reinstall.
  options.make_interceptor = device_then_routes(state, ex, std::move(options.make_interceptor));
  {
    auto task = co_await state->tunnel_stop.lock();
    // The device's name is fixed: the previous run, stopped by optimization off or here, must
    // have let go of it before the next one makes it.
    task->stop();
    co_await task->ended();
    // Set only after the old run has ended, so its teardown sees the old state.
    state->optimization_active.store(true);
    // Before any marking rule: a flow that is already running gets its answer, and with it its
    // direct path for good, before anything could steer it.
    install_flow_pinning(*state);
    *task = client::start_tunnel(ex, state->tunnel_client, state->direct_rtt, std::move(options));
  }

  // The new number makes every older watchdog stop at its next check.
  const auto generation = state->tunnel_generation.fetch_add(1) + 1;
  asio::co_spawn(ex, run_watchdog(state, generation), base::log_escaped_exception(log(), "tunnel watchdog"));
}

// Warns once per stretch of silence and ends when optimization is off or a newer run has started.
// A tick with no client in the slot only waits.
asio::awaitable<void> run_watchdog(std::shared_ptr<DaemonState> state, std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool warned = false;
  for (;;) {
    if (!state->optimization_active.load() || state->tunnel_generation.load() != generation) co_return;
    if (auto client = state->tunnel_client->get()) {
      const std::uint64_t now = base::wall_clock_us();
      const std::uint64_t last = client->last_receive_us();
      // A last receive later than now counts as no silence.
      const std::uint64_t silence_us = now > last ? now - last : 0;
      const std::chrono::microseconds silence(silence_us);
      // `warned` is cleared only when the silence is under the limit, so the next long silence
      // warns again.
      if (silence >= kSilenceLimit) {
        if (!warned) {
          log()->warn("Tunnel silence limit reached ({}): awaiting relay response",
                      base::format_duration_exact(silence));
          warned = true;
        }
      } else {
        warned = false;
      }
    }
    timer.expires_after(kWatchdogPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Has no exit of its own; it ends only with its executor or on an exception. Each tick stores a
// fresh RTT in microseconds, or 0 for unknown.
asio::awaitable<void> run_direct_rtt_monitor(std::shared_ptr<DaemonState> state,
                                             std::shared_ptr<client::DirectRttProbe> probe) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto target = probe->latest();
    // With no target, or one not seen for 30 s, nothing is pinged.
    if (!target || std::chrono::steady_clock::now() - target->seen >= kTargetFreshness) {
      probe->rtt_us.store(0);
    } else {
      std::vector<std::string> argv = {"ping", "-n", "-c", "1", "-W", "1", target->address.to_string()};
      // The ping blocks, so it runs on the one-thread pool while this coroutine waits for its
      // result.
      auto ran = co_await asio::co_spawn(blocking_pool(), run_command(state->runner, std::move(argv)), asio::use_awaitable);
      // A ping that could not be started counts like no reply: 0.
      const double ms = ran ? parse_ping_ms(ran->output) : 0.0;
      const double us = ms * 1000.0;
      // Only a positive, finite value below 1e18 is stored; anything else becomes 0, which means
      // unknown.
      probe->rtt_us.store(std::isfinite(us) && us > 0 && us < 1e18 ? static_cast<std::uint64_t>(us) : 0);
    }
    timer.expires_after(kDirectRttPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState> state, std::vector<asio::ip::address_v4> ips) {
  // While optimization is off the list is dropped and nothing changes.
  if (!state->optimization_active.load()) co_return;
  // A route to a relay or to this machine would carry the tunnel's own packets, or the
  // machine's traffic to itself, into the device.
  const auto relays = known_relay_addresses(*state);
  std::set<asio::ip::address_v4> own;
  // This machine's addresses are fetched only when there is something to check and the host hook
  // is set.
  if (!ips.empty() && state->host.own_addresses) own = state->host.own_addresses();
  std::set<asio::ip::address_v4> wanted;
  std::vector<std::string> refused;
  for (const auto& ip : ips) {
    std::optional<std::string_view> reason = unroutable_reason(ip);
    if (!reason && relays.contains(ip)) reason = "a relay's own address";
    if (!reason && own.contains(ip)) reason = "an address of this machine";
    if (reason) {
      // At most 16 refusals are described in the warning.
      if (refused.size() < 16) refused.push_back(fmt::format("{} ({})", ip.to_string(), *reason));
      continue;
    }
    wanted.insert(ip);
  }
  if (!refused.empty()) {
    refused_routes().warn(*log(), "Not routing {} address(es) through the tunnel: {}", ips.size() - wanted.size(),
                          fmt::join(refused, ", "));
  }

  // The routed_ips lock is held for the whole reconcile, so concurrent syncs apply one after
  // another.
  auto routed = co_await state->routed_ips.lock();
  // Addresses no longer wanted: the route is removed, the journal drops it, and a failed removal
  // is written back as a route still to undo.
  for (auto it = routed->begin(); it != routed->end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    const bool removed = remove_host_route(*state->runner, *it);
    // The direct copy goes with the table when the pinning rules are removed, if not now.
    if (state->flow_pinning.load()) (void)state->runner->run(direct_route_delete_command(*it));
    journal(*state, [ip = it->to_string()](RecoveryRecord& r) { r.routes.erase(ip); });
    if (!removed) journal_failed(*state, [ip = it->to_string()](RecoveryRecord& r) { r.routes.insert(ip); });
    it = routed->erase(it);
  }
  // New addresses are journaled before their route is added, so the record covers a route that may
  // already be in place.
  for (const auto& ip : wanted) {
    if (routed->contains(ip)) continue;
    journal(*state, [text = ip.to_string()](RecoveryRecord& r) { r.routes.insert(text); });
    // With flow pinning on, the current route to the server, from "ip route get", is copied as a
    // direct route before the tunnel route replaces it.
    if (state->flow_pinning.load()) {
      // Flows to this server that are already running keep the road they had.
      const auto now = state->runner->run({"ip", "route", "get", ip.to_string()});
      if (now && now->exit_status == 0) {
        if (auto keep = direct_route_command(ip, now->output)) (void)state->runner->run(*keep);
      }
    }
    (void)client::LinuxTunInterceptor::add_host_route(*state->runner, ip, kTunnelGateway, std::string(kTunnelDevice));
    // The address is recorded as routed even if adding the route failed; reinstall_device_routes
    // later retries every recorded address.
    routed->insert(ip);
  }
}

asio::awaitable<control::IpcResponse> switch_egress(std::shared_ptr<DaemonState> state) {
  // The slot's own lock is never held across a suspension; this one keeps switches one at a time.
  auto switching = co_await state->egress_switch.lock();
  // The client is read while the egress_switch lock is held, so a second switch waits for the
  // first.
  auto client = state->tunnel_client->get();
  if (!client) co_return flag_reply(*state, "error", "Optimization tunnel not active");
  const auto env =
      state->tunnel_options.environment ? *state->tunnel_options.environment : client::TunnelEnvironment::from_environment();
  // The key comes from the same environment rule as the relay addresses, plus the configured
  // discovery.
  auto key = co_await client::relay_public_key(env, state->tunnel_options.discovery);
  if (!key) co_return flag_reply(*state, "error", "Relay public key not available");
  auto switched = co_await client::switch_egress(client, *key);
  if (!switched) co_return flag_reply(*state, "error", fmt::format("Switch failed: {}", switched.error()));
  // The reply names the route the client now sends on.
  co_return flag_reply(*state, "ok", fmt::format("Egress switched to {}", *switched == client::RouteId::B ? "B" : "A"));
}

asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state) {
  log()->info("Disabling ZIR network-level optimization");
  // Cleared first, so the watchdog, the route reinstall and sync_routes stop acting even before
  // the teardown below completes.
  state->optimization_active.store(false);
  {
    // The slot is emptied under its own mutex before the run is stopped; STATUS then reports no
    // client.
    std::lock_guard lock(state->tunnel_client->mutex);
    state->tunnel_client->client.reset();
  }
  auto stop = co_await state->tunnel_stop.lock();
  // Stop is requested but not awaited here; callers that need the run gone wait on tunnel_stop's
  // task.
  stop->stop();
  auto routed = co_await state->routed_ips.lock();
  std::set<std::string> routes_left;
  for (const auto& ip : *routed) {
    if (!remove_host_route(*state->runner, ip)) routes_left.insert(ip.to_string());
  }
  // The set is cleared whatever the outcome; routes that could not be removed live on only in the
  // failure journal.
  routed->clear();
  journal(*state, [](RecoveryRecord& r) { r.routes.clear(); });
  if (!routes_left.empty()) {
    journal_failed(*state, [&](RecoveryRecord& r) { r.routes.insert(routes_left.begin(), routes_left.end()); });
  }
  auto ports = co_await state->game_ports.lock();
  std::set<std::uint16_t> ports_left;
  for (auto port : *ports) {
    if (!remove_port_rule(*state->runner, port)) ports_left.insert(port);
  }
  ports->clear();
  journal(*state, [](RecoveryRecord& r) { r.ports.clear(); });
  if (!ports_left.empty()) {
    journal_failed(*state, [&](RecoveryRecord& r) { r.ports.insert(ports_left.begin(), ports_left.end()); });
  }
  co_await release_game_cgroup(state);
  // Policy routing is removed even when it was not marked installed, which gives the two commands
  // seen when nothing runs.
  const bool policy_removed = remove_policy_routing(*state->runner);
  state->policy_routing_installed.store(false);
  journal(*state, [](RecoveryRecord& r) { r.policy_routing = false; });
  if (!policy_removed) journal_failed(*state, [](RecoveryRecord& r) { r.policy_routing = true; });
  // The exchange clears the flag and tells whether pinning was on, so the pinning rules are
  // removed only when it was set.
  if (state->flow_pinning.exchange(false)) {
    const bool pinning_removed = remove_flow_pinning(*state->runner);
    journal(*state, [](RecoveryRecord& r) { r.flow_pinning = false; });
    if (!pinning_removed) journal_failed(*state, [](RecoveryRecord& r) { r.flow_pinning = true; });
  }
}

}  // namespace kestrune::daemon
