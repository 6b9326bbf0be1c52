#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/command_runner.h"
#include "desktop/metrics.h"

namespace kestrune::desktop {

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

struct ProberContext {
  asio::any_io_executor executor;  // where the prober task runs
  asio::any_io_executor blocking;  // where the commands run (a thread pool's executor)
  std::shared_ptr<base::CommandRunner> runner;
  std::shared_ptr<MetricsStore> metrics;
};

// Starts one prober task on `context.executor`; it runs until the executor stops.
void start_prober(const ProberContext& context, std::string probe_host);

}  // namespace kestrune::desktop
