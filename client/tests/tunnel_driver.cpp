// kestrune_tunnel_driver: runs the tunnel from the environment until SIGINT or SIGTERM, the way
// the daemon's tunnel task will. Besides the tunnel's own variables:
//   KESTRUNE_DRIVER_ROUTES    comma-separated IPv4 addresses routed into tun_ks0 once it is up
//   KESTRUNE_DRIVER_STATS_MS  period of the route statistics line (default 1000, 0: none)
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "client/env_text.h"
#include "client/tunnel.h"

namespace {

using namespace kestrune::client;
// Makes the completion hand back the error code as a tuple instead of throwing, so a cancelled or
// failed timer wait is seen as a value in print_stats.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Function-local static: the logger is made once, on the first call, and shared by both io threads
// after that.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = kestrune::base::logger("kestrune_client::driver");
  return l;
}

// Empty pieces are dropped. For example, "a,,b," gives {"a", "b"}, and an empty text gives no
// entries, because its single empty piece is skipped before the npos break.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// RTT and jitter arrive in microseconds and are printed in milliseconds. Loss is divided by ten.
// For example, rtt 12345 prints "12.35 ms" and loss 25 prints "2.5 %".
std::string route_line(char name, std::uint64_t rtt, std::uint64_t jitter, std::uint32_t loss, std::uint64_t received,
                       bool down) {
  return fmt::format("{} rtt {:.2f} ms jitter {:.2f} ms loss {:.1f} % received {}{}", name,
                     static_cast<double>(rtt) / 1000.0, static_cast<double>(jitter) / 1000.0,
                     static_cast<double>(loss) / 10.0, received, down ? " DOWN" : "");
}

// Also keeps the latest client, for the counters printed at the end.
asio::awaitable<void> print_stats(std::shared_ptr<ClientSlot> slot, std::chrono::milliseconds period, bool print,
                                  std::shared_ptr<MultipathClient>* last) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    // A failed wait ends the loop. Otherwise it runs until io.stop() abandons it.
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    // The slot is empty before run_tunnel publishes its client and after it releases it. Skipping
    // here keeps `last` at the most recent client seen.
    auto client = slot->get();
    if (!client) continue;
    *last = client;
    // With printing off, the loop still runs, so that `last` is kept up to date for the final
    // counters.
    if (!print) continue;
    const auto s = client->stats();
    log()->info("Route statistics: {} | {} | egress {} primary {} duplicating {} fec {} rebuilt {}",
                route_line('A', s.rtt_a_us, s.jitter_a_us, s.loss_a, s.received_a, s.down_a),
                route_line('B', s.rtt_b_us, s.jitter_b_us, s.loss_b, s.received_b, s.down_b), s.egress_is_b ? 'B' : 'A',
                s.primary_is_b ? 'B' : 'A', s.duplicating, s.fec, client->rebuilt_count());
  }
}

}  // namespace

int main() {
  kestrune::base::install_logging_or_exit("kestrune_tunnel_driver");
  asio::io_context io;
  auto slot = std::make_shared<ClientSlot>();
  auto probe = std::make_shared<DirectRttProbe>();
  // `stop` must outlive both io threads: the signal handler holds it by reference.
  auto [stop, stop_receiver] = make_stop_signal(io.get_executor());

  TunnelOptions options;
  const auto routes = split(env_text("KESTRUNE_DRIVER_ROUTES").value_or(""));
  // Runs inside run_tunnel after the handshake. It creates the device and then adds a host route
  // through the fixed gateway for each listed address. A bad address or a failed route fails the
  // factory, and the run then ends without a device.
  options.make_interceptor = [routes]() -> tl::expected<std::shared_ptr<Interceptor>, std::string> {
    auto tun = LinuxTunInterceptor::create("tun_ks0", asio::ip::make_address_v4("10.16.0.2"));
    if (!tun) return tl::unexpected(tun.error());
    for (const auto& r : routes) {
      asio::error_code ec;
      const auto address = asio::ip::make_address_v4(r, ec);
      if (ec) return tl::unexpected("KESTRUNE_DRIVER_ROUTES holds a bad address: " + r);
      if (auto added = LinuxTunInterceptor::add_host_route(address, asio::ip::make_address_v4("10.8.0.1"), "tun_ks0");
          !added) {
        return tl::unexpected(added.error());
      }
    }
    log()->info("Tunnel device tun_ks0 up with {} routed address(es)", routes.size());
    return std::shared_ptr<Interceptor>(*tun);
  };
  // std::stol throws on text that is not a number, before io starts. Zero or a negative value
  // turns the printing off.
  const auto period = std::chrono::milliseconds(std::stol(env_text("KESTRUNE_DRIVER_STATS_MS").value_or("1000")));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&sender = stop](const asio::error_code& ec, int) {
    // A cancelled wait comes back with an error code, so only a real SIGINT or SIGTERM sends the
    // stop.
    if (!ec) sender.send();
  });
  std::shared_ptr<MultipathClient> last;
  // With printing off, the loop polls every 200 ms only to refresh `last`.
  asio::co_spawn(io, print_stats(slot, period.count() > 0 ? period : std::chrono::milliseconds(200), period.count() > 0, &last),
                 asio::detached);
  // Runs when the run returns or throws. The stats loop and the signal wait would otherwise keep
  // io busy forever, so cancelling the one and stopping io lets both run() calls return.
  asio::co_spawn(io, run_tunnel(std::move(stop_receiver), slot, probe, options), [&](std::exception_ptr) {
    signals.cancel();
    io.stop();
  });
  // Two threads serve io. run_tunnel puts its own work on a strand.
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  // `last` stays empty if the stats loop never saw a published client.
  if (last) {
    std::printf("Tunnel counters: rebuilt=%llu received_a=%llu received_b=%llu\n",
                static_cast<unsigned long long>(last->rebuilt_count()),
                static_cast<unsigned long long>(last->received(RouteId::A)),
                static_cast<unsigned long long>(last->received(RouteId::B)));
  }
  return 0;
}
