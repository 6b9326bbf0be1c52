#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/command_runner.h"
#include "desktop/metrics.h"

namespace kestrune::desktop {

// The blank-separated words of one line of a command's output (ping, traceroute, ip, ss).
std::vector<std::string_view> tokens_of(std::string_view line);

// The RTT in a ping's output (`time=` or, in Portuguese locales, `tempo=`), rounded to whole
// milliseconds; 1 for `time<1ms`; none when the ping got no answer.
std::optional<std::uint32_t> parse_ping_time(std::string_view output);
// Runs `ping -c 1 -W 1 <host>` (blocking).
std::optional<std::uint32_t> ping_once(base::CommandRunner& runner, const std::string& host);

struct TracerouteHop {
  unsigned number = 0;
  std::optional<std::string> address;  // none for a hop that did not answer ("* * *")
  std::vector<double> rtts_ms;         // the probe times given for that address

  friend bool operator==(const TracerouteHop&, const TracerouteHop&) = default;
};

// The hop lines of `traceroute -n` output.
std::vector<TracerouteHop> parse_traceroute(std::string_view output);
// Runs `traceroute -n -m 8 -w 1 <host>` (blocking).
std::vector<TracerouteHop> traceroute(base::CommandRunner& runner, const std::string& host);

// The gateway of the `default` line of `ip route show default`.
std::optional<std::string> parse_default_gateway(std::string_view output);
std::optional<std::string> default_gateway(base::CommandRunner& runner);

// An IPv4 range such as 198.18.0.0/15.
struct Ipv4Range {
  std::uint32_t network = 0;  // host order
  unsigned prefix_length = 0;

  static std::optional<Ipv4Range> parse(std::string_view text);
  bool contains(std::string_view address) const;
};

// Neither private (RFC 1918), shared (100.64/10), loopback, link-local, "this network" nor
// multicast/reserved. The benchmarking range 198.18/15 counts as public.
bool is_public_ipv4(std::string_view address);

struct RouteHops {
  std::optional<TracerouteHop> provider;
  std::optional<TracerouteHop> exchange;
};

// The provider hop is the first hop with a public address: the first router of the player's
// provider, past the home and carrier-grade NAT routers. The exchange-point hop is the first
// hop inside one of `exchange_ranges`; with none configured or none on the route, the first
// public hop after the provider hop, where the provider hands the traffic on.
RouteHops select_route_hops(const std::vector<TracerouteHop>& hops, const std::vector<Ipv4Range>& exchange_ranges);

// The RTT a hop is shown with: its fastest probe, the least disturbed by queueing on the way.
std::optional<std::uint32_t> hop_rtt_ms(const TracerouteHop& hop);

struct ProberSettings {
  std::vector<Ipv4Range> exchange_ranges;
  std::chrono::milliseconds gateway_refresh{600'000};
  // A route seldom changes and a traceroute sends up to 24 probes: it is traced again only
  // this often, not every cycle.
  std::chrono::milliseconds route_refresh{30'000};
  std::chrono::milliseconds pause{1500};
};

// The fallback the local ping uses while no gateway is known.
inline constexpr std::string_view kFallbackGateway = "192.168.1.1";

// One prober's state. cycle() blocks on the commands it runs; the task calls it on a
// blocking worker.
//
// What feeds which cell:
// - baseline: each answered ping of the probe host, smoothed like the tunnel latency (the
//   new sample weighs 30 %), so gain compares two figures of the same kind; every answered
//   sample also goes into the baseline history.
// - jitter: the smoothed difference between consecutive answered pings of the probe host
//   (J += (|D| - J) / 16, as RTP receivers estimate it).
// - loss: unanswered pings among the last 20 pings of the probe host.
// - provider, provider address and exchange point: select_route_hops() on a traceroute of
//   the probe host.
// The optimized history is fed by record_optimized() with the tunnel samples themselves.
class Prober {
 public:
  Prober(std::shared_ptr<base::CommandRunner> runner, std::shared_ptr<MetricsStore> metrics, std::string probe_host,
         ProberSettings settings = {});

  void cycle(std::chrono::steady_clock::time_point now);
  // Folds one ping of the probe host into loss, baseline and jitter.
  void record_probe(std::optional<std::uint32_t> rtt_ms);
  void record_route(const std::vector<TracerouteHop>& hops);

 private:
  std::shared_ptr<base::CommandRunner> runner_;
  std::shared_ptr<MetricsStore> metrics_;
  std::string host_;
  ProberSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> gateway_refreshed_;
  std::optional<std::chrono::steady_clock::time_point> route_traced_;
  std::deque<bool> outcomes_;  // true = answered
  std::optional<std::uint32_t> last_rtt_;
  double jitter_ = 0;
};

// Runs `f` on `blocking` and resumes the caller with its result on the caller's executor.
template <typename F>
auto run_blocking(asio::any_io_executor blocking, F f) -> asio::awaitable<decltype(f())> {
  using Result = decltype(f());
  // A named object, not a temporary in the co_await expression: GCC 12 destroys such a
  // temporary twice when the coroutine suspends inside it (here: the prober it holds).
  auto on_pool = [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); };
  co_return co_await asio::co_spawn(blocking, std::move(on_pool), asio::use_awaitable);
}

struct ProberContext {
  asio::any_io_executor executor;  // where the prober task runs
  asio::any_io_executor blocking;  // where the commands run (a thread pool's executor)
  std::shared_ptr<base::CommandRunner> runner;
  std::shared_ptr<MetricsStore> metrics;
  ProberSettings settings;
};

// Starts one prober task on `context.executor`; it runs until the executor stops.
void start_prober(const ProberContext& context, std::string probe_host);

}  // namespace kestrune::desktop
