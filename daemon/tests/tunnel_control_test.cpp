/*
 * Tests the daemon's tunnel control: steering of routes, the watchdog, the direct-path ping and
 * the start and stop of tunnel runs. The TunnelControl fixture owns a DaemonState whose commands
 * go to a RecordingRunner, so each test compares the argument lists it ran and the JSON reply that
 * answer_line gave. Coroutines are driven on the fixture's io_context by run_sync and run_until. A
 * multipath client can be put straight into the state's slot, or a real tunnel run started against
 * two loopback relays with a FakeDevice that counts how many devices are alive at once.
 */
#include "daemon/tunnel_control.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/socket_address.h"
#include "proto/handshake.h"
#include "daemon/control.h"
#include "client/tests/fake_relay.h"
#include "daemon/tests/recording_runner.h"
#include "tests/support/log_capture.h"

namespace kestrune::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Spawns the task on `io` and drives the context one handler at a time until the task's completion
// handler has run, then returns its value or rethrows its exception.
template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty when the task threw; it is only read after `error` has been checked.
  std::optional<T> out;
  std::exception_ptr error;
  // Another thread may run the context too and finish the task there.
  std::atomic<bool> done{false};
  // The completion handler gets the exception and a value; the value is kept only on success, and
  // `done` is set last so the waiting loop sees both results.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    done.store(true, std::memory_order_release);
  });
  // The context may run out of work between steps (or have been run before): restart it.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Each turn waits at most 100 ms for one handler, so the 30 s limit is checked at least that
  // often even while another thread does the work.
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up) {
    if (io.stopped()) io.restart();
    io.run_one_for(100ms);
  }
  // A task that never finished leaves `out` empty, so the wait ends in an exception rather than in
  // reading it.
  if (!done.load(std::memory_order_acquire)) throw std::runtime_error("the task did not finish within 30 s");
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Counts the matches of `needle` in `text`, overlaps included, because each search restarts one
// character after the last match; for example, "aa" in "aaa" counts 2.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Stands in for the tunnel device; counts how many exist at once.
struct DeviceCount {
  // Devices made over the whole count's life.
  std::atomic<int> made{0};
  // Devices alive now: raised by the constructor and lowered by the destructor.
  std::atomic<int> live{0};
  // The highest value `live` has reached, which shows whether two devices ever existed at the same
  // time.
  std::atomic<int> most_live{0};
};

class FakeDevice final : public client::Interceptor {
 public:
  // Raises `live` and then lifts `most_live` to the new value with a compare-exchange loop. On
  // failure the loop reloads `most`, so it ends once `most_live` is at least `now`, even when
  // another device is made at the same time.
  explicit FakeDevice(std::shared_ptr<DeviceCount> count) : count_(std::move(count)) {
    const int now = ++count_->live;
    ++count_->made;
    int most = count_->most_live.load();
    while (now > most && !count_->most_live.compare_exchange_weak(most, now)) {
    }
  }
  ~FakeDevice() override { --count_->live; }
  // Yields no datagram, after 50 ms each time, so a run that is told to stop sees it only at its
  // next read.
  tl::expected<std::optional<client::OutboundDatagram>, std::error_code> read_outbound(std::span<std::uint8_t>) override {
    std::this_thread::sleep_for(50ms);
    return std::nullopt;
  }
  tl::expected<void, std::error_code> inject_inbound(std::span<const std::uint8_t>, const base::SocketAddress&) override {
    return {};
  }
  void shutdown() override {}

 private:
  std::shared_ptr<DeviceCount> count_;
};

// Lower-case hex, two digits per byte, in key order.
std::string hex(const proto::Key& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

class TunnelControl : public ::testing::Test {
 protected:
  // Answers one control line as the daemon would, on the fixture's context, and returns the reply
  // text with its trailing newline.
  std::string ask(const std::string& line) { return run_sync(io_, answer_line(state_, line)); }

  // A tunnel client for relays 198.18.1.1 and 198.18.2.1, as the tunnel task would store it.
  std::shared_ptr<client::MultipathClient> install_client() {
    // The client is put into the state's slot under the slot's mutex, where STATUS and the
    // steering look for it.
    auto made = client::MultipathClient::create(io_.get_executor(), *base::parse_socket_address("198.18.1.1:443"),
                                                *base::parse_socket_address("198.18.2.1:443"), 7, proto::Key{});
    EXPECT_TRUE(made);
    std::lock_guard lock(state_->tunnel_client->mutex);
    state_->tunnel_client->client = *made;
    return *made;
  }

  // Tunnel runs against two relays that never answer, with a stand-in device.
  client::TunnelOptions fake_tunnel_options(std::chrono::milliseconds handshake_attempt) {
    client::TunnelOptions options;
    options.environment = client::TunnelEnvironment{
        .relay_server_a = base::format_socket_address(relays_[0].address()),
        .relay_server_b = base::format_socket_address(relays_[1].address()),
        .relay_public_key = hex(proto::generate_static_keypair().public_key)};
    options.client = {.redundancy = client::RedundancyMode::Off,
                      .handshake_attempt_timeout = handshake_attempt,
                      .handshake_attempts = 1};
    // The count is captured by value when the options are built, so a test that replaces
    // `devices_` must build its options again to count the new devices.
    options.make_interceptor = [count = devices_] {
      return tl::expected<std::shared_ptr<client::Interceptor>, std::string>(std::make_shared<FakeDevice>(count));
    };
    return options;
  }
  // Drives the context in 5 ms slices until `done` holds or `limit` passes. It returns without
  // error on timeout, so callers check the outcome afterwards.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (io_.stopped()) io_.restart();
      io_.run_for(5ms);
    }
  }
  // Waits for the latest tunnel run to end.
  void await_tunnel_end() {
    // Takes the tunnel_stop lock and waits on the task stored there, which is the run that the
    // last enable or start put in place.
    run_sync(io_, [this]() -> asio::awaitable<bool> {
      auto task = co_await state_->tunnel_stop.lock();
      co_await task->ended();
      co_return true;
    }());
  }

  // Members are destroyed in reverse order, so the state and its runner go before the io_context
  // and the relays.
  std::shared_ptr<DeviceCount> devices_ = std::make_shared<DeviceCount>();
  std::array<client::testing::LoopbackRelay, 2> relays_;
  asio::io_context io_;
  std::shared_ptr<testing::RecordingRunner> runner_ = std::make_shared<testing::RecordingRunner>();
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>(runner_, false);
};

// Each form traced through parse_ping_ms: "tempo=12,4" reads the comma as a decimal point;
// "time<1" halves to 0.5; "time=abc" has no digits, so the "tempo=3,5" that follows is used;
// "time=1.2.3" is parsed only in part and is refused; text with neither marker gives 0.
TEST(PingOutput, MillisecondsFromEveryKnownForm) {
  struct Case {
    const char* output;
    double ms;
  };
  const Case cases[] = {
      {"PING 198.18.0.9 (198.18.0.9) 56(84) bytes of data.\n"
       "64 bytes from 198.18.0.9: icmp_seq=1 ttl=64 time=12.4 ms\n\n"
       "--- 198.18.0.9 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n",
       12.4},
      {"64 bytes from 198.18.0.9: icmp_seq=1 ttl=64 tempo=12,4 ms\n", 12.4},
      {"64 bytes from 198.18.0.9: icmp_seq=1 ttl=64 time<1 ms\n", 0.5},
      {"64 bytes from 198.18.0.9: icmp_seq=1 ttl=64 time=0.045 ms\n", 0.045},
      {"1 packets transmitted, 0 received, 100% packet loss, time 0ms\n", 0},
      {"time=abc tempo=3,5 ms", 3.5},
      {"time=1.2.3 ms", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_ping_ms(c.output), c.ms) << c.output;
}

// The monitor pings the target noted as seen just now and stores 12.4 ms as 12400 µs. The loop
// polls for up to 2 s until the first result is stored.
TEST_F(TunnelControl, DirectRttMonitorPingsOnlyAFreshTarget) {
  runner_->set_output("ping", "64 bytes from 203.0.113.5: icmp_seq=1 ttl=57 time=12.4 ms\n");
  auto probe = std::make_shared<client::DirectRttProbe>();
  probe->note(asio::ip::make_address_v4("203.0.113.5"), std::chrono::steady_clock::now());
  asio::co_spawn(io_, run_direct_rtt_monitor(state_, probe), asio::detached);
  for (int i = 0; i < 200 && probe->rtt_us.load() == 0; ++i) io_.run_for(10ms);
  EXPECT_EQ(probe->rtt_us.load(), 12400u);
  EXPECT_THAT(runner_->calls(), ElementsAre(Argv{"ping", "-n", "-c", "1", "-W", "1", "203.0.113.5"}));

  // A target last seen 30 s ago is no longer the game's server: unknown, and nothing is pinged.
  runner_->clear();
  probe->note(asio::ip::make_address_v4("203.0.113.5"), std::chrono::steady_clock::now() - 30s);
  // More than one 3 s monitor period, so at least one more tick runs with the stale target.
  io_.run_for(3200ms);
  EXPECT_EQ(probe->rtt_us.load(), 0u);
  EXPECT_TRUE(runner_->calls().empty());
  // The monitor loops for good; stopping the context keeps it from running after the fixture is
  // gone.
  io_.stop();
}

// Without a client the reply has no multipath stats at all. With one, the routes are the client's
// relay addresses, and the direct RTT is absent while the probe holds 0.
TEST_F(TunnelControl, StatusWithAndWithoutATunnelClient) {
  EXPECT_EQ(ask(R"({"cmd":"STATUS"})"),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"routed_ips":[]})"
            "\n");
  install_client();
  auto with = control::decode_response(ask(R"({"cmd":"STATUS"})"));
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->multipath_stats);
  EXPECT_EQ(with->multipath_stats->route_a, "198.18.1.1:443");
  EXPECT_EQ(with->multipath_stats->route_b, "198.18.2.1:443");
  EXPECT_FALSE(with->multipath_stats->direct_rtt_ms);
  state_->direct_rtt->rtt_us.store(12400);
  with = control::decode_response(ask(R"({"cmd":"STATUS"})"));
  ASSERT_TRUE(with && with->multipath_stats);
  EXPECT_EQ(with->multipath_stats->direct_rtt_ms, 12.4);
  // STATUS only reads state; it never runs a command.
  EXPECT_TRUE(runner_->calls().empty());
}

// Each step sends the whole wanted list. Only the difference from the previous step becomes
// commands, and routed_ips comes back sorted.
TEST_F(TunnelControl, SyncRoutesFollowsTheListAndNeverRoutesARelay) {
  // While optimization is off the list is discarded.
  EXPECT_EQ(ask(R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.5"]})"),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,)"
            R"("message":"Routes synchronized","routed_ips":[]})"
            "\n");
  EXPECT_TRUE(runner_->calls().empty());

  state_->optimization_active.store(true);
  install_client();
  struct Step {
    const char* request;
    std::vector<Argv> commands;
    const char* routed_ips;
  };
  const Step steps[] = {
      {R"({"cmd":"SYNC_ROUTES","ips":["198.18.1.1","203.0.113.5","203.0.113.5","198.18.2.1"]})",
       {{"ip", "route", "replace", "203.0.113.5/32", "dev", "tun_ks0"}},
       R"(["203.0.113.5"])"},
      {R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.5","198.51.100.9"]})",
       {{"ip", "route", "replace", "198.51.100.9/32", "dev", "tun_ks0"}},
       R"(["198.51.100.9","203.0.113.5"])"},
      {R"({"cmd":"SYNC_ROUTES","ips":["198.51.100.9"]})", {{"ip", "route", "del", "203.0.113.5/32"}}, R"(["198.51.100.9"])"},
      {R"({"cmd":"SYNC_ROUTES","ips":[]})", {{"ip", "route", "del", "198.51.100.9/32"}}, "[]"},
  };
  for (const auto& step : steps) {
    runner_->clear();
    const std::string reply = ask(step.request);
    EXPECT_EQ(runner_->calls(), step.commands) << step.request;
    EXPECT_THAT(reply, HasSubstr(std::string(R"("message":"Routes synchronized","routed_ips":)") + step.routed_ips + "}"))
        << step.request;
  }
}

// No client exists, so relays are known only from the configured environment. A's comma list
// yields two addresses.
TEST_F(TunnelControl, RoutesForRelaysSpecialAddressesAndThisMachineAreRefusedBeforeAnyTunnelExists) {
  // The relays as configured, before the tunnel has even started: A in the list form with B.
  state_->tunnel_options.environment =
      client::TunnelEnvironment{.relay_server_a = "198.51.100.10:443, 198.51.100.11:4433", .relay_server_b = {}};
  state_->host.own_addresses = [] { return std::set<asio::ip::address_v4>{asio::ip::make_address_v4("198.18.0.2")}; };
  state_->optimization_active.store(true);
  kestrune::testing::LogCapture logs;
  const std::string reply = ask(
      R"({"cmd":"SYNC_ROUTES","ips":["198.51.100.10","198.51.100.11","127.0.0.1","127.9.9.9","0.0.0.0","224.0.0.251",)"
      R"("239.255.255.250","255.255.255.255","169.254.169.254","198.18.0.2","203.0.113.5"]})");
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{{"ip", "route", "replace", "203.0.113.5/32", "dev", "tun_ks0"}}));
  EXPECT_THAT(reply, HasSubstr(R"("routed_ips":["203.0.113.5"])"));
  // The refusals are listed in request order, each with the reason unroutable_reason or
  // sync_routes gave it.
  EXPECT_THAT(logs.text(),
              HasSubstr("Not routing 10 address(es) through the tunnel: 198.51.100.10 (a relay's own address), "
                        "198.51.100.11 (a relay's own address), 127.0.0.1 (a loopback address), 127.9.9.9 (a loopback "
                        "address), 0.0.0.0 (the unspecified address), 224.0.0.251 (a multicast address), "
                        "239.255.255.250 (a multicast address), 255.255.255.255 (the broadcast address), "
                        "169.254.169.254 (a link-local address), 198.18.0.2 (an address of this machine)"));
}

// Even with nothing installed, turning optimization off still deletes the policy rule and flushes
// its table.
TEST_F(TunnelControl, OptimizationOffRemovesEverythingAlsoWhenNothingRuns) {
  EXPECT_EQ(ask(R"({"cmd":"SET_OPTIMIZATION","enabled":false})"),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,)"
            R"("message":"Optimization set to false"})"
            "\n");
  EXPECT_THAT(runner_->calls(), ElementsAre(Argv{"ip", "rule", "del", "fwmark", "0x100", "lookup", "100"},
                                            Argv{"ip", "route", "flush", "table", "100"}));

  // A running session: a tunnel with its client and device, a host route, two port rules,
  // policy routing.
  runner_->clear();
  state_->optimization_active.store(true);
  state_->policy_routing_installed.store(true);
  // The locks are taken in the same order disable_optimization uses: tunnel_stop, then routed_ips,
  // then game_ports.
  run_sync(io_, [this]() -> asio::awaitable<bool> {
    auto stop = co_await state_->tunnel_stop.lock();
    *stop = client::start_tunnel(io_.get_executor(), state_->tunnel_client, state_->direct_rtt,
                                 fake_tunnel_options(20ms));
    auto routed = co_await state_->routed_ips.lock();
    routed->insert(asio::ip::make_address_v4("203.0.113.5"));
    auto ports = co_await state_->game_ports.lock();
    ports->insert(3478);
    ports->insert(27015);
    co_return true;
  }());

  // The run has made its device once `live` is 1; only then is the client expected in its slot.
  run_until([this] { return devices_->live.load() == 1; });
  ASSERT_TRUE(state_->tunnel_client->get());

  // Key order in the request does not matter.
  ask(R"({"enabled":false,"cmd":"SET_OPTIMIZATION"})");
  await_tunnel_end();
  EXPECT_EQ(devices_->live.load(), 0);
  EXPECT_FALSE(state_->tunnel_client->get());
  EXPECT_FALSE(state_->optimization_active.load());
  EXPECT_FALSE(state_->policy_routing_installed.load());
  // Teardown order: host routes, then one port rule per port in ascending order, then policy
  // routing. Flow pinning was never set, so no pinning command runs.
  EXPECT_THAT(
      runner_->calls(),
      ElementsAre(Argv{"ip", "route", "del", "203.0.113.5/32"},
                  Argv{"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "--sport", "3478", "-j", "MARK",
                       "--set-mark", "0x100"},
                  Argv{"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "--sport", "27015", "-j", "MARK",
                       "--set-mark", "0x100"},
                  Argv{"ip", "rule", "del", "fwmark", "0x100", "lookup", "100"},
                  Argv{"ip", "route", "flush", "table", "100"}));
  EXPECT_THAT(ask(R"({"cmd":"STATUS"})"), HasSubstr(R"("routed_ips":[])"));
}

// Off and on again quickly: the new run waits for the old one to let go of the device. Stopped
// in its handshake, the old run never makes it; stopped while running, it still holds it for
// a moment (its device read takes 50 ms to notice), and the new run, whose handshake is over
// at once, must not make a second one meanwhile.
TEST_F(TunnelControl, OffThenOnQuicklyMakesOneDeviceAtATime) {
  // `handshake_attempt` sets how long the first run spends in its handshake;
  // `first_run_reaches_the_device` says whether it makes a device before it is stopped.
  struct Case {
    const char* name;
    std::chrono::milliseconds handshake_attempt;
    bool first_run_reaches_the_device;
  };
  // A second thread runs the context, as in the daemon: one run's teardown does not hold up
  // another run's start.
  auto work = asio::make_work_guard(io_);
  std::thread second_thread([this] { io_.run(); });
  // Each case starts from a fresh count and options built for that count.
  for (const Case c : {Case{"stopped in its handshake", 300ms, false}, Case{"stopped while running", 1ms, true}}) {
    SCOPED_TRACE(c.name);
    devices_ = std::make_shared<DeviceCount>();
    state_->tunnel_options = fake_tunnel_options(c.handshake_attempt);
    ask(R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
    // In the running case the test waits until the first run has made its device, so that off
    // arrives while the device is in use.
    if (c.first_run_reaches_the_device) run_until([this] { return devices_->made.load() == 1; });
    ask(R"({"cmd":"SET_OPTIMIZATION","enabled":false})");
    ask(R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
    // One device per run that got as far as making one.
    const int expected = c.first_run_reaches_the_device ? 2 : 1;
    run_until([&] { return devices_->made.load() == expected; });
    // Goes on running for 400 ms after the expected count is reached, so a late extra device would
    // still be counted.
    run_until([] { return false; }, 400ms);
    EXPECT_EQ(devices_->made.load(), expected);
    // A peak of 1 means the new run made its device only after the old one was destroyed.
    EXPECT_EQ(devices_->most_live.load(), 1);
    EXPECT_TRUE(state_->tunnel_client->get());

    ask(R"({"cmd":"SET_OPTIMIZATION","enabled":false})");
    await_tunnel_end();
    EXPECT_EQ(devices_->live.load(), 0);
    EXPECT_FALSE(state_->tunnel_client->get());
  }
  // The guard is released and the context stopped so that the second thread's run() returns and
  // can be joined.
  work.reset();
  io_.stop();
  second_thread.join();
}

// The factory returns the device at once and leaves the route reinstall as work on the context.
// Polling runs that work: first the host route, then the default route in table 100, because
// policy routing is marked installed.
TEST_F(TunnelControl, RoutesIntoTheDeviceAreInstalledAgainOnceItExists) {
  // Steering that arrived between the client's publication and the device: its routes were
  // refused by the kernel, and the sets say they are in place.
  state_->optimization_active.store(true);
  state_->policy_routing_installed.store(true);
  run_sync(io_, [this]() -> asio::awaitable<bool> {
    auto routed = co_await state_->routed_ips.lock();
    routed->insert(asio::ip::make_address_v4("203.0.113.5"));
    co_return true;
  }());
  int made = 0;
  const auto factory = device_then_routes(state_, io_.get_executor(), [&made] {
    ++made;
    return tl::expected<std::shared_ptr<client::Interceptor>, std::string>(std::shared_ptr<client::Interceptor>());
  });

  runner_->clear();
  ASSERT_TRUE(factory());
  io_.restart();
  io_.poll();
  EXPECT_EQ(made, 1);
  EXPECT_THAT(runner_->calls(), ElementsAre(Argv{"ip", "route", "replace", "203.0.113.5/32", "dev", "tun_ks0"},
                                            Argv{"ip", "route", "replace", "default", "dev", "tun_ks0", "table", "100"}));

  // A device that could not be made, or a run that optimization off already ended: nothing.
  runner_->clear();
  // A failing factory returns its error unchanged and spawns no reinstall.
  const auto failing = device_then_routes(state_, io_.get_executor(), [] {
    return tl::expected<std::shared_ptr<client::Interceptor>, std::string>(tl::unexpected(std::string("busy")));
  });
  EXPECT_FALSE(failing());
  state_->optimization_active.store(false);
  // This factory still makes a device (`made` becomes 2), but the reinstall returns at once
  // because optimization is now off.
  ASSERT_TRUE(factory());
  io_.restart();
  io_.poll();
  EXPECT_TRUE(runner_->calls().empty());
}

// Optimization is on but no client is in the slot, so the switch is refused, and the reply still
// shows the flags.
TEST_F(TunnelControl, SwitchEgressNeedsATunnelClient) {
  state_->optimization_active.store(true);
  EXPECT_EQ(ask(R"({"cmd":"SWITCH_EGRESS"})"),
            R"({"status":"error","is_root":false,"dns_active":false,"optimization_active":true,)"
            R"("message":"Optimization tunnel not active"})"
            "\n");
}

// The watchdog belongs to generation 4. A client silent for 7 s gets one warning over two ticks,
// not one per tick.
TEST_F(TunnelControl, WatchdogWarnsOncePerSilenceAndEndsWithOptimization) {
  kestrune::testing::LogCapture log("warn");
  state_->optimization_active.store(true);
  state_->tunnel_generation.store(4);
  auto client = install_client();
  client->set_last_receive_us(base::wall_clock_us() - 7'000'000);
  bool ended = false;
  asio::co_spawn(io_, run_watchdog(state_, 4), [&](std::exception_ptr) { ended = true; });
  io_.restart();
  io_.run_for(1500ms);
  EXPECT_EQ(count_of(log.text(), "Tunnel silence limit reached (7"), 1u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("s): awaiting relay response"));

  // Traffic again, then silence again: a second warning.
  client->set_last_receive_us(base::wall_clock_us());
  io_.run_for(1000ms);
  client->set_last_receive_us(base::wall_clock_us() - 6'000'000);
  io_.run_for(1000ms);
  EXPECT_EQ(count_of(log.text(), "Tunnel silence limit reached"), 2u) << log.text();

  // A newer start makes this watchdog stop at its next tick.
  state_->tunnel_generation.store(5);
  io_.run_for(1200ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestrune::daemon
