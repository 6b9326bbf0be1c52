/*
 * Measures latency by running ping, traceroute and ip route through a CommandRunner and parsing
 * their text, then writes the results into the MetricsStore. The parsers are pure functions of the
 * output text. Prober::cycle calls them in order: it refreshes the default gateway when due, pings
 * it for the local figure, pings the probe host for loss, baseline and jitter, and traces the
 * route when due for the provider and exchange-point figures. start_prober runs cycle on a
 * blocking executor, waits the configured pause and repeats.
 */
#include "desktop/prober.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "base/log.h"
#include "base/socket_address.h"
#include "base/task_errors.h"
#include "desktop/scanner.h"

namespace kestrune::desktop {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_desktop::prober");
  return l;
}

// A failed run yields empty text, which each parser here turns into no result: no ping time, no
// hops, no gateway.
std::string run_output(base::CommandRunner& runner, std::vector<std::string> argv) {
  auto result = runner.run(argv);
  if (!result) return {};
  return std::move(result->output);
}

// Reads the number at the start of the text, made of digits with at most one point, up to the
// first other character, so "12.6 ms" reads 12.6 and returns 13. The result is rounded and held to
// 0..UINT32_MAX, so "0.4" gives 0.
std::optional<std::uint32_t> parse_decimal_ms(std::string_view text) {
  std::size_t end = 0;
  bool point = false;
  while (end < text.size()) {
    char c = text[end];
    if (c >= '0' && c <= '9') {
      ++end;
    } else if (c == '.' && !point) {
      point = true;
      ++end;
    } else {
      break;
    }
  }
  std::string_view number = text.substr(0, end);
  if (number.empty() || number == ".") return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return UINT32_MAX;
  if (ec != std::errc()) return std::nullopt;
  (void)ptr;
  double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(rounded);
}

std::optional<std::uint32_t> ipv4_host_order(std::string_view text) {
  auto ip = base::parse_ip(text);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return ip->v4_host_order();
}

}  // namespace

// Space, tab and CR all separate words, so CRLF output splits the same way as LF output; runs of
// separators collapse and no empty word is returned.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> parse_ping_time(std::string_view output) {
  // Lower-cased so "Time=" matches too. Only the first occurrence is read, "time=" before
  // "tempo=", so "ttl=57 time=12.6 ms" gives 13. A "time=" whose number fails gives none without
  // trying the other keys.
  std::string text = lower_case(output);
  for (std::string_view key : {"time=", "tempo="}) {
    if (auto at = text.find(key); at != std::string::npos) {
      return parse_decimal_ms(std::string_view(text).substr(at + key.size()));
    }
  }
  if (text.find("time<1ms") != std::string::npos || text.find("tempo<1ms") != std::string::npos) return 1;
  return std::nullopt;
}

std::optional<std::uint32_t> ping_once(base::CommandRunner& runner, const std::string& host) {
  return parse_ping_time(run_output(runner, {"ping", "-c", "1", "-W", "1", host}));
}

std::vector<TracerouteHop> parse_traceroute(std::string_view output) {
  std::vector<TracerouteHop> hops;
  // Lines whose first word isn't a positive whole number, such as the "traceroute to" header, are
  // skipped; "* * *" hops are kept with no address.
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);

    auto tokens = tokens_of(line);
    if (tokens.empty()) continue;
    unsigned number = 0;
    auto [end, ec] = std::from_chars(tokens[0].data(), tokens[0].data() + tokens[0].size(), number);
    if (ec != std::errc() || end != tokens[0].data() + tokens[0].size() || number == 0) continue;

    // "<n>  <addr>  <t> ms  <t> ms  [<other addr>  <t> ms]", with "*" for lost probes and
    // "!H"-style notes after a time. The times of the first address that answered are kept.
    TracerouteHop hop{.number = number};
    bool done = false;
    for (std::size_t i = 1; i < tokens.size() && !done; ++i) {
      std::string_view token = tokens[i];
      if (ipv4_host_order(token)) {
        if (hop.address) {
          done = true;
        } else {
          hop.address = std::string(token);
        }
        continue;
      }
      // A number is a time only after an address and only when "ms" follows, which is then
      // skipped; "*" and "!H" match neither case and are passed over.
      if (hop.address && i + 1 < tokens.size() && tokens[i + 1] == "ms") {
        double value = 0;
        auto [p, e] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (e == std::errc() && p == token.data() + token.size() && value >= 0) hop.rtts_ms.push_back(value);
        ++i;
      }
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

std::vector<TracerouteHop> traceroute(base::CommandRunner& runner, const std::string& host) {
  return parse_traceroute(run_output(runner, {"traceroute", "-n", "-m", "8", "-w", "1", host}));
}

std::optional<std::string> parse_default_gateway(std::string_view output) {
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
    auto tokens = tokens_of(line);
    if (tokens.empty() || tokens[0] != "default") continue;
    for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == "via" && base::parse_ip(tokens[i + 1])) return std::string(tokens[i + 1]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> default_gateway(base::CommandRunner& runner) {
  return parse_default_gateway(run_output(runner, {"ip", "route", "show", "default"}));
}

std::optional<Ipv4Range> Ipv4Range::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto network = ipv4_host_order(text.substr(0, slash));
  unsigned length = 0;
  std::string_view digits = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (!network || ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || length > 32) {
    return std::nullopt;
  }
  std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return Ipv4Range{*network & mask, length};
}

bool Ipv4Range::contains(std::string_view address) const {
  auto host = ipv4_host_order(address);
  if (!host) return false;
  std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return (*host & mask) == network;
}

bool is_public_ipv4(std::string_view address) {
  auto host = ipv4_host_order(address);
  if (!host) return false;
  static const char* const kNotPublic[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
                                           "169.254.0.0/16", "172.16.0.0/12",  "192.0.0.0/24",  "192.168.0.0/16",
                                           "224.0.0.0/3"};
  // Each literal parses, so the optional is dereferenced directly; the table is parsed again on
  // every call.
  for (const char* range : kNotPublic) {
    if (Ipv4Range::parse(range)->contains(address)) return false;
  }
  return true;
}

RouteHops select_route_hops(const std::vector<TracerouteHop>& hops, const std::vector<Ipv4Range>& exchange_ranges) {
  RouteHops out;
  // Stays at hops.size() when no public hop answered, so the fallback loop below finds nothing:
  // there is no exchange hop without a provider hop.
  std::size_t provider_at = hops.size();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].address && !hops[i].rtts_ms.empty() && is_public_ipv4(*hops[i].address)) {
      out.provider = hops[i];
      provider_at = i;
      break;
    }
  }
  // A configured range wins over the fallback and is searched across all answered hops, even those
  // before the provider.
  for (const auto& hop : hops) {
    if (!hop.address || hop.rtts_ms.empty()) continue;
    for (const auto& range : exchange_ranges) {
      if (range.contains(*hop.address)) {
        out.exchange = hop;
        return out;
      }
    }
  }
  for (std::size_t i = provider_at + 1; i < hops.size(); ++i) {
    if (hops[i].address && !hops[i].rtts_ms.empty() && is_public_ipv4(*hops[i].address)) {
      out.exchange = hops[i];
      break;
    }
  }
  return out;
}

std::optional<std::uint32_t> hop_rtt_ms(const TracerouteHop& hop) {
  if (hop.rtts_ms.empty()) return std::nullopt;
  // The fastest probe, rounded and at least 1, so {0.3, 0.8} gives 1, not 0.
  double best = *std::min_element(hop.rtts_ms.begin(), hop.rtts_ms.end());
  double rounded = std::round(best);
  if (rounded >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(std::max(rounded, 1.0));
}

Prober::Prober(std::shared_ptr<base::CommandRunner> runner, std::shared_ptr<MetricsStore> metrics,
               std::string probe_host, ProberSettings settings)
    : runner_(std::move(runner)), metrics_(std::move(metrics)), host_(std::move(probe_host)),
      settings_(std::move(settings)) {}

void Prober::cycle(std::chrono::steady_clock::time_point now) {
  // Both refreshes run on the first cycle, when no time is stored, and then once their interval
  // has passed.
  if (!gateway_refreshed_ || now - *gateway_refreshed_ >= settings_.gateway_refresh) {
    metrics_->set_gateway_ip(default_gateway(*runner_));
    gateway_refreshed_ = now;
  }

  // A failed lookup stores none, so the fallback address is pinged. An unanswered local ping keeps
  // the last local value.
  std::string gateway = metrics_->gateway_ip().value_or(std::string(kFallbackGateway));
  if (auto local = ping_once(*runner_, gateway)) metrics_->local.store(*local);

  // Recorded whether answered or not, since lost pings make up the loss figure.
  record_probe(ping_once(*runner_, host_));

  if (!route_traced_ || now - *route_traced_ >= settings_.route_refresh) {
    record_route(traceroute(*runner_, host_));
    route_traced_ = now;
  }
}

void Prober::record_probe(std::optional<std::uint32_t> rtt_ms) {
  outcomes_.push_back(rtt_ms.has_value());
  while (outcomes_.size() > kHistoryLength) outcomes_.pop_front();
  auto failed = static_cast<std::uint32_t>(std::count(outcomes_.begin(), outcomes_.end(), false));
  // Integer percent, truncated: 1 lost of 3 gives 33. The deque is never empty here because an
  // outcome was just pushed.
  metrics_->loss.store(static_cast<float>(failed * 100 / static_cast<std::uint32_t>(outcomes_.size())));

  if (!rtt_ms) return;
  std::uint32_t sample = *rtt_ms;
  std::uint32_t previous = metrics_->baseline.load();
  // A baseline of 0 counts as unset and takes the sample as is. Otherwise the weighting is 70 %
  // old and 30 % new in 64-bit arithmetic, truncated: 40 then 50 gives (280 + 150) / 10 = 43.
  std::uint32_t next = previous == 0 ? sample : static_cast<std::uint32_t>((7ULL * previous + 3ULL * sample) / 10ULL);
  metrics_->baseline.store(next);
  metrics_->baseline_history.push(sample);

  // Lost pings don't clear last_rtt_, so the difference spans them. For example, jitter 0, last 40
  // and sample 56 give D = 16, so jitter becomes 1.0.
  if (last_rtt_) {
    double difference = std::abs(static_cast<double>(sample) - static_cast<double>(*last_rtt_));
    jitter_ += (difference - jitter_) / 16.0;
    metrics_->jitter.store(static_cast<std::uint32_t>(std::lround(jitter_)));
  }
  last_rtt_ = sample;
}

void Prober::record_route(const std::vector<TracerouteHop>& hops) {
  RouteHops chosen = select_route_hops(hops, settings_.exchange_ranges);
  // Cells are written only when a hop was found, so a trace without one keeps the previous
  // figures. Selected hops always carry times.
  if (chosen.provider) {
    if (auto rtt = hop_rtt_ms(*chosen.provider)) metrics_->provider.store(*rtt);
    metrics_->set_provider_ip(chosen.provider->address);
  }
  if (chosen.exchange) {
    if (auto rtt = hop_rtt_ms(*chosen.exchange)) metrics_->ixptt.store(*rtt);
  }
}

void start_prober(const ProberContext& context, std::string probe_host) {
  auto prober = std::make_shared<Prober>(context.runner, context.metrics, std::move(probe_host), context.settings);
  // The context and the prober are taken by value, so the task holds them after start_prober
  // returns.
  auto task = [](ProberContext ctx, std::shared_ptr<Prober> p) -> asio::awaitable<void> {
    asio::steady_timer timer(ctx.executor);
    for (;;) {
      auto one_cycle = [p] {
        p->cycle(std::chrono::steady_clock::now());
        return 0;
      };
      co_await run_blocking(ctx.blocking, std::move(one_cycle));
      // The pause starts when a cycle ends, so cycles are the pause plus the cycle's own duration
      // apart.
      timer.expires_after(ctx.settings.pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  // The loop never ends by itself. An exception that escapes it ends the task and goes to the
  // handler from log_escaped_exception.
  asio::co_spawn(context.executor, task(context, std::move(prober)),
                 base::log_escaped_exception(log(), "Latency prober stopped"));
}

}  // namespace kestrune::desktop
