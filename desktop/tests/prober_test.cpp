/*
 * Tests the desktop prober: parsing of ping, traceroute and default-route output, the rounding and
 * smoothing MetricsStore applies, the loss window and baseline/jitter kept by
 * Prober::record_probe, and the commands one Prober::cycle issues. ScriptedRunner stands in for
 * the command runner. Its script maps each argv to output, with an empty optional meaning the
 * command gave nothing, and calls() keeps every argv in order so tests can assert exact command
 * lines. A Prober is built from a runner (null where only record_probe is used), the shared
 * MetricsStore it writes into and a target address. Tests then read the store's atomics or its
 * snapshot.
 */
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop/metrics.h"
#include "desktop/prober.h"
#include "desktop/tests/fixtures.h"

namespace kestrune::desktop {
namespace {

using testing::ScriptedRunner;

// Cases fix the parser's rules: half rounds up (12.5 gives 13, 12.4 gives 12), "tempo" works like
// "time" and the keyword's case is ignored, a comma ends the number, "<1ms" reads as 1, a second
// point ends the number, values past the 32-bit range clamp to UINT32_MAX, and a keyword without
// digits or a summary line without "time=" gives nullopt.
TEST(PingOnce, ReadsTheTimeOfTheAnswer) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"64 bytes from 198.18.0.1: icmp_seq=1 ttl=64 time=12.5 ms", 13},
      {"64 bytes from 198.18.0.1: icmp_seq=1 ttl=64 time=12.4 ms", 12},
      {"64 bytes de 198.18.0.1: icmp_seq=1 ttl=64 tempo=12,5 ms", 12},  // only a point is a decimal point
      {"64 bytes de 198.18.0.1: icmp_seq=1 ttl=64 tempo=12.5 ms", 13},
      {"64 bytes from ::1: icmp_seq=1 ttl=64 TIME=0.049 ms", 0},
      {"64 bytes from 198.18.0.1: icmp_seq=1 ttl=64 time<1ms", 1},
      {"64 bytes de 198.18.0.1: icmp_seq=1 ttl=64 tempo<1ms", 1},
      {"time=7.25.3 ms", 7},
      {"time=99999999999 ms", UINT32_MAX},
      {"time=4294967295.4", UINT32_MAX},
      {"time=ms", std::nullopt},
      {"1 packets transmitted, 0 received, 100% packet loss, time 0ms", std::nullopt},
      {"", std::nullopt},
  };
  // The streamed output names the failing line.
  for (const auto& [output, expected] : cases) EXPECT_EQ(parse_ping_time(output), expected) << output;
}

TEST(PingOnce, RunsOnePingWithAOneSecondWait) {
  // The script gives one reply to every command, so the check is on argv: one packet, a one-second
  // wait, target last. The reply 3.2 rounds down to 3.
  ScriptedRunner runner([](const std::vector<std::string>&) { return std::optional<std::string>("time=3.2 ms"); });
  EXPECT_EQ(ping_once(runner, "198.18.0.7"), 3u);
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"ping", "-c", "1", "-W", "1", "198.18.0.7"}}));

  // An empty optional stands for a command that gave nothing; ping_once passes it on as nullopt
  // rather than as a zero time.
  ScriptedRunner missing([](const std::vector<std::string>&) { return std::optional<std::string>(); });
  EXPECT_EQ(ping_once(missing, "198.18.0.7"), std::nullopt);
}

// The prober's task hands its job to the blocking pool once a cycle; the job's captures (the
// prober itself) must be released exactly once per cycle, or the prober is freed while in use.
asio::awaitable<int> run_jobs(asio::any_io_executor pool, std::shared_ptr<int> held, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) {
    // Each pass makes a fresh lambda holding its own copy of held, which raises use_count while
    // that job lives.
    auto job = [held] { return *held; };
    // The job is moved in, so run_blocking owns the only copy of the capture from here on.
    total += co_await run_blocking(pool, std::move(job));
  }
  co_return total;
}

// 200 jobs each returning 7 give 1400; a final use_count of 1 shows each captured copy was
// released, leaving only the test's pointer.
TEST(RunBlocking, ReleasesWhatTheJobHoldsOnceAndKeepsItAliveMeanwhile) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto held = std::make_shared<int>(7);
  // use_future lets the test block on the coroutine's result once io.run has returned.
  auto result = asio::co_spawn(io, run_jobs(pool.get_executor(), held, 200), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 1400);
  // The pool's thread may still be tearing down the last job's frame after the result came back.
  pool.join();
  EXPECT_EQ(held.use_count(), 1);
}

// Samples that round to 0 or below are dropped. A nonzero relay is smoothed as (7 * old + 3 *
// sample) / 10, e.g. 40 and 20 give 34; a zero relay takes the sample as is. Gain is (baseline -
// relay) * 100 / baseline when baseline exceeds relay: (100 - 34) * 100 / 100 = 66 and (50 - 25) *
// 100 / 50 = 50.
TEST(MetricsStore, RecordOptimized) {
  struct Case {
    std::uint32_t relay, baseline, gain;
    double sample;
    std::uint32_t relay_after, gain_after;
  };
  const Case cases[] = {
      {0, 0, 0, 0.4, 0, 0},      // rounds to 0: ignored
      {0, 0, 0, 0.0, 0, 0},      // ignored
      {0, 0, 0, -3.0, 0, 0},     // ignored
      {0, 0, 0, 1.2, 1, 0},      // below 2 counts as 1
      {0, 0, 0, 1.5, 2, 0},      // half rounds away from zero
      {0, 0, 0, 0.5, 1, 0},
      {40, 0, 0, 20.0, 34, 0},   // 7 * 40 + 3 * 20 = 340
      {40, 100, 0, 20.0, 34, 66},
      {40, 30, 9, 20.0, 34, 9},  // baseline not above relay: gain kept
      {0, 50, 0, 25.0, 25, 50},
  };
  for (const auto& c : cases) {
    // A fresh store per case, so no smoothing state leaks between cases.
    MetricsStore m;
    m.relay = c.relay;
    m.baseline = c.baseline;
    m.gain = c.gain;
    m.record_optimized(c.sample);
    EXPECT_EQ(m.relay.load(), c.relay_after) << c.relay << " + " << c.sample;
    EXPECT_EQ(m.gain.load(), c.gain_after) << c.relay << " + " << c.sample;
  }
}

TEST(MetricsStore, HistoriesKeepTheLastTwenty) {
  MetricsStore m;
  // Pushing 1 to 25 leaves 6 to 25, oldest first, in a 20-entry history.
  for (std::uint32_t v = 1; v <= 25; ++v) m.baseline_history.push(v);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t v = 6; v <= 25; ++v) expected.push_back(v);
  EXPECT_EQ(m.snapshot().baseline_history, expected);
  EXPECT_TRUE(m.snapshot().optimized_history.empty());

  // Only accepted samples reach the optimized history: 0.3 and -1.0 are dropped, 12.4 gives 12 and
  // 19.5 rounds to 20.
  for (double rtt : {0.3, 12.4, 40.0, -1.0, 19.5}) m.record_optimized(rtt);
  EXPECT_EQ(m.snapshot().optimized_history, (std::vector<std::uint32_t>{12, 40, 20}));
}

// Loss is failures among the last 20 outcomes times 100 divided by the outcomes held: 10 of 20
// gives 50, after 20 answers it is 0, and 3 new failures give 3 * 100 / 20 = 15.
TEST(Prober, LossCountsTheLastTwentyOutcomes) {
  auto metrics = std::make_shared<MetricsStore>();
  Prober prober(nullptr, metrics, "198.18.0.1");
  for (int i = 0; i < 20; ++i) prober.record_probe(i % 2 == 0 ? std::optional<std::uint32_t>(10) : std::nullopt);
  EXPECT_EQ(metrics->loss.load(), 50.0f);
  for (int i = 0; i < 20; ++i) prober.record_probe(10);  // the failures slide out of the window
  EXPECT_EQ(metrics->loss.load(), 0.0f);
  for (int i = 0; i < 3; ++i) prober.record_probe(std::nullopt);
  EXPECT_EQ(metrics->loss.load(), 15.0f);

  // With fewer than 20 outcomes the divisor is the count held, not 20.
  auto m2 = std::make_shared<MetricsStore>();
  Prober short_window(nullptr, m2, "198.18.0.1");
  for (auto outcome : {std::optional<std::uint32_t>(5), std::optional<std::uint32_t>(), std::optional<std::uint32_t>(5)}) {
    short_window.record_probe(outcome);
  }
  EXPECT_EQ(m2->loss.load(), 33.0f);  // 1 * 100 / 3, integer division
}

TEST(Prober, BaselineAndJitterFromAnsweredPings) {
  auto metrics = std::make_shared<MetricsStore>();
  Prober prober(nullptr, metrics, "198.18.0.1");
  // The first answer becomes the baseline unsmoothed, and jitter starts at 0.
  prober.record_probe(40);
  EXPECT_EQ(metrics->baseline.load(), 40u);
  EXPECT_EQ(metrics->jitter.load(), 0u);
  prober.record_probe(std::nullopt);  // a lost ping changes neither
  EXPECT_EQ(metrics->baseline.load(), 40u);
  prober.record_probe(20);
  // (7 * 40 + 3 * 20) / 10 = 34, the same smoothing as the relay.
  EXPECT_EQ(metrics->baseline.load(), 34u);
  EXPECT_EQ(metrics->jitter.load(), 1u);  // 20 / 16 rounded
  // Jitter moves one sixteenth of the way towards each gap between answered pings, so gaps of 20
  // pull it towards 20.
  for (int i = 0; i < 200; ++i) prober.record_probe(i % 2 == 0 ? 30 : 50);
  EXPECT_NEAR(metrics->jitter.load(), 20u, 1u);  // alternating 20 ms apart
  EXPECT_EQ(metrics->snapshot().baseline_history.size(), kHistoryLength);
  // The history holds raw answered pings, not the smoothed baseline: the last probe was 50, while
  // the smoothed baseline stays between 30 and 50.
  EXPECT_EQ(metrics->snapshot().baseline_history.back(), 50u);
}

// The sample holds the awkward hop forms: all stars, a second address inside one hop, a "!H" mark
// after a time, and an answer between stars.
constexpr const char* kTraceHome = R"(traceroute to 198.18.5.5 (198.18.5.5), 8 hops max, 60 byte packets
 1  192.168.1.1  0.612 ms  0.540 ms  0.533 ms
 2  100.64.0.1  4.210 ms  3.901 ms  4.022 ms
 3  * * *
 4  203.0.113.9  7.804 ms 203.0.113.10  8.114 ms  7.342 ms
 5  198.51.100.77  12.010 ms !H  11.700 ms  11.950 ms
 6  * 198.18.5.5  20.1 ms *
)";

// A star-only hop has no address and no times. Hop 4 keeps only the time after its first address.
// "!H" is skipped. Lines numbered 0 or -1, the header and error text give no hops.
TEST(Traceroute, ReadsHopLines) {
  auto hops = parse_traceroute(kTraceHome);
  std::vector<TracerouteHop> expected = {
      {1, "192.168.1.1", {0.612, 0.540, 0.533}},
      {2, "100.64.0.1", {4.210, 3.901, 4.022}},
      {3, std::nullopt, {}},
      {4, "203.0.113.9", {7.804}},
      {5, "198.51.100.77", {12.010, 11.700, 11.950}},
      {6, "198.18.5.5", {20.1}},
  };
  EXPECT_EQ(hops, expected);

  EXPECT_TRUE(parse_traceroute("").empty());
  EXPECT_TRUE(parse_traceroute("traceroute: unknown host nowhere\n").empty());
  EXPECT_TRUE(parse_traceroute("traceroute to x (1.2.3.4), 8 hops max\n 0 1.2.3.4 1 ms\n -1 x\n").empty());
}

TEST(Traceroute, ChoosesProviderAndExchangeHops) {
  auto hops = parse_traceroute(kTraceHome);

  // Provider: first public hop past the home router and the carrier-grade NAT.
  auto plain = select_route_hops(hops, {});
  ASSERT_TRUE(plain.provider);
  EXPECT_EQ(plain.provider->address, "203.0.113.9");
  // hop_rtt_ms rounds to whole milliseconds: hop 4's only time, 7.804, gives 8.
  EXPECT_EQ(hop_rtt_ms(*plain.provider), 8u);
  ASSERT_TRUE(plain.exchange);  // no exchange range known: the hop after the provider
  EXPECT_EQ(plain.exchange->address, "198.51.100.77");
  EXPECT_EQ(hop_rtt_ms(*plain.exchange), 12u);

  // With an exchange range given, the exchange is the hop whose address falls in it (hop 6), not
  // simply the hop after the provider.
  auto ranged = select_route_hops(hops, {*Ipv4Range::parse("198.18.0.0/15")});
  ASSERT_TRUE(ranged.exchange);
  EXPECT_EQ(ranged.exchange->address, "198.18.5.5");

  // A route with only a private hop and a silent one gives neither a provider nor an exchange.
  auto home_only = select_route_hops(parse_traceroute(" 1  192.168.1.1  0.6 ms\n 2  * * *\n"), {});
  EXPECT_FALSE(home_only.provider);
  EXPECT_FALSE(home_only.exchange);

  // A range needs a prefix length of at most 32 after a dotted address.
  EXPECT_FALSE(Ipv4Range::parse("198.18.0.0"));
  EXPECT_FALSE(Ipv4Range::parse("198.18.0.0/33"));
  EXPECT_FALSE(Ipv4Range::parse("host/8"));
  // Private, carrier-grade NAT, loopback, link-local, zero-network, multicast and broadcast
  // addresses are rejected, as are IPv6 and non-addresses. The accepted list holds addresses just
  // outside the 172.16/12 and 100.64/10 blocks.
  for (const char* address : {"10.1.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "100.64.0.1", "127.0.0.1",
                              "169.254.1.1", "0.1.2.3", "224.0.0.1", "255.255.255.255", "::1", "nope"}) {
    EXPECT_FALSE(is_public_ipv4(address)) << address;
  }
  for (const char* address : {"8.8.4.4", "172.32.0.1", "100.128.0.1", "198.18.0.1", "203.0.113.1"}) {
    EXPECT_TRUE(is_public_ipv4(address)) << address;
  }
}

TEST(Gateway, ReadsTheDefaultRoute) {
  // The address after "via" on the line starting with "default" is taken, and other routes are
  // skipped.
  EXPECT_EQ(parse_default_gateway("default via 192.168.0.1 dev wlp2s0 proto dhcp src 192.168.0.20 metric 600\n"),
            "192.168.0.1");
  EXPECT_EQ(parse_default_gateway("10.0.0.0/8 via 10.0.0.1 dev eth0\ndefault via 198.18.0.1 dev veth0\n"), "198.18.0.1");
  // A default route without "via" gives no gateway.
  EXPECT_EQ(parse_default_gateway("default dev tun0 scope link\n"), std::nullopt);
  EXPECT_EQ(parse_default_gateway(""), std::nullopt);
}

TEST(Prober, CycleRunsItsCommandsAndFillsTheCells) {
  // An empty route table means the first cycle finds no gateway.
  std::string gateway_route = "";  // no default route at first
  // Commands are told apart by program name and last argument, which is the ping target.
  ScriptedRunner::Script script = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv[0] == "ip") return gateway_route;
    if (argv[0] == "ping" && argv.back() == "192.168.1.1") return "time=2.0 ms";
    if (argv[0] == "ping" && argv.back() == "198.18.0.2") return "time=3.0 ms";
    if (argv[0] == "ping" && argv.back() == "198.18.9.9") return "time=31.0 ms";
    if (argv[0] == "traceroute") return std::string(kTraceHome);
    return std::nullopt;
  };
  auto runner = std::make_shared<ScriptedRunner>(script);
  auto metrics = std::make_shared<MetricsStore>();
  Prober prober(runner, metrics, "198.18.9.9");
  auto t0 = std::chrono::steady_clock::time_point{};

  // Order of one first cycle: route lookup, local ping, target ping, then traceroute with numeric
  // output, at most 8 hops and a one-second wait. With no default route, the local ping still goes
  // to the home router address and gateway_ip stays empty.
  prober.cycle(t0);
  EXPECT_EQ(runner->calls(), (std::vector<std::vector<std::string>>{
                                 {"ip", "route", "show", "default"},
                                 {"ping", "-c", "1", "-W", "1", "192.168.1.1"},
                                 {"ping", "-c", "1", "-W", "1", "198.18.9.9"},
                                 {"traceroute", "-n", "-m", "8", "-w", "1", "198.18.9.9"},
                             }));
  auto s = metrics->snapshot();
  EXPECT_EQ(s.local, 2u);
  EXPECT_EQ(s.baseline, 31u);
  EXPECT_EQ(s.gateway_ip, std::nullopt);
  // Provider and exchange figures match select_route_hops with no exchange range: 8 and 12 from
  // hops 4 and 5.
  EXPECT_EQ(s.provider, 8u);
  EXPECT_EQ(s.provider_ip, "203.0.113.9");
  EXPECT_EQ(s.ixptt, 12u);
  // One answered target ping out of one outcome gives zero loss.
  EXPECT_EQ(s.loss, 0.0f);

  // Within the refresh intervals neither the gateway nor the route is looked up again.
  gateway_route = "default via 198.18.0.2 dev veth0\n";
  // Two seconds later only the two pings run (calls 4 and 5), and the local ping keeps its old
  // target although the route table now has a default.
  prober.cycle(t0 + std::chrono::seconds(2));
  EXPECT_EQ(runner->calls().size(), 6u);
  EXPECT_EQ(runner->calls()[4].back(), "192.168.1.1");

  // After ten minutes the gateway is read again and pinged.
  prober.cycle(t0 + std::chrono::seconds(601));
  auto calls = runner->calls();
  EXPECT_EQ(calls[6], (std::vector<std::string>{"ip", "route", "show", "default"}));
  EXPECT_EQ(calls[7].back(), "198.18.0.2");
  EXPECT_EQ(metrics->gateway_ip(), "198.18.0.2");
  EXPECT_EQ(metrics->local.load(), 3u);
}

TEST(Prober, MissingCommandsKeepTheLastValues) {
  // Every command gives nothing, as when none of the tools can run.
  auto runner = std::make_shared<ScriptedRunner>([](const std::vector<std::string>&) { return std::optional<std::string>(); });
  auto metrics = std::make_shared<MetricsStore>();
  metrics->local = 4;
  metrics->provider = 9;
  metrics->ixptt = 15;
  Prober prober(runner, metrics, "198.18.9.9");
  // A default-constructed time point, as if the clock starts at zero.
  prober.cycle({});
  auto s = metrics->snapshot();
  EXPECT_EQ(s.local, 4u);
  EXPECT_EQ(s.provider, 9u);
  EXPECT_EQ(s.ixptt, 15u);
  // No target ping answered, so the baseline never left 0.
  EXPECT_EQ(s.baseline, 0u);
  // One failed outcome out of one gives 100.
  EXPECT_EQ(s.loss, 100.0f);
}

}  // namespace
}  // namespace kestrune::desktop
