#include "client/tunnel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/log.h"
#include "client/handshake_driver.h"

namespace kestrune::client {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::tunnel");
  return l;
}

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto l = base::logger("kestrune_client::multipath");
  return l;
}

// Completes only when cancelled: stands in for an activity that is not there.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

// The two data-path threads of a run. However the run ends, they are stopped and joined before
// their inputs go: the flag clears, the wake-up ends the receive worker's wait on the sockets at
// once, and the outbound worker's wait ends with the interceptor's shutdown (or, where the run
// ended without one, within one idle poll of the device).
struct Workers {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread outbound;
  std::thread inbound;
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    running->store(false);
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      (void)::write(wake_fd, &one, sizeof one);
    }
    if (outbound.joinable()) outbound.join();
    if (inbound.joinable()) inbound.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// The start-up steps wait on the network (discovery, the first handshake): each one races the
// stop signal, so that a run stopped meanwhile ends there instead of going on to publish its
// client and take the device from the run that replaced it. Nothing: stopped.
template <typename T>
asio::awaitable<std::optional<T>> unless_stopped(StopReceiver& stop, asio::awaitable<T> step) {
  auto outcome = co_await (stop.wait() || std::move(step));
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(outcome));
}

// The daemon's direct round-trip monitor is an addition to the tunnel, not a part of it: when
// it ends, by returning or by failing, the tunnel runs on without it.
asio::awaitable<void> direct_rtt_aside(DirectRttMonitor monitor, std::shared_ptr<DirectRttProbe> probe) {
  if (monitor) {
    try {
      co_await monitor(probe);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log()->error("Direct round-trip monitor failed: {}", e.what());
    } catch (const std::exception& e) {
      log()->error("Direct round-trip monitor failed: {}", e.what());
    }
  }
  co_await park();
}

// Ends with the stop signal and takes the first half of the tunnel down, in the order the
// interceptor's interface asks for: its shutdown comes before the engine tasks are cancelled,
// which happens when this returns.
asio::awaitable<void> stop_sequence(StopReceiver& stop, std::shared_ptr<std::atomic<bool>> running,
                                    DirectRttMonitor direct, std::shared_ptr<DirectRttProbe> probe,
                                    std::shared_ptr<Interceptor> interceptor) {
  co_await (stop.wait() || direct_rtt_aside(std::move(direct), probe));
  running->store(false);
  {
    std::lock_guard lock(probe->mutex);
    probe->target.reset();
  }
  probe->rtt_us.store(0);
  interceptor->shutdown();
}

void release_slot(ClientSlot& slot, const std::shared_ptr<MultipathClient>& client) {
  std::lock_guard lock(slot.mutex);
  if (slot.client == client) slot.client.reset();
}

asio::awaitable<void> run_tunnel_on_strand(StopReceiver stop, std::shared_ptr<ClientSlot> slot,
                                           std::shared_ptr<DirectRttProbe> probe, TunnelOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log()->info("Starting Kestrune L3 Interceptor and Multipath tunnel...");
  const auto env = options.environment ? *options.environment : TunnelEnvironment::from_environment();
  const auto endpoints = co_await unless_stopped(stop, select_relay_endpoints(env, options.discovery));
  if (!endpoints) co_return;

  auto key = initial_session_key();
  auto created = MultipathClient::create(ex, endpoints->a, endpoints->b, new_session_id(), key, options.client);
  sodium_memzero(key.data(), key.size());
  if (!created) {
    log()->error("Failed to initialize MultipathClient: {}", created.error());
    co_return;
  }
  auto client = std::move(*created);

  const auto relay_public = co_await unless_stopped(stop, relay_public_key(env, options.discovery));
  if (!relay_public) co_return;
  if (!*relay_public) {
    log()->error(
        "No relay public key (RELAY_PUBLIC_KEY or the key= field of the {} TXT record): refusing to run the tunnel "
        "without an authenticated session.",
        relays_record_name(options.discovery));
    co_return;
  }

  log()->info("Executing Noise IK 1-RTT handshake with relay cluster...");
  const auto shaken = co_await unless_stopped(stop, initial_handshake(client, **relay_public));
  if (!shaken) co_return;
  if (!*shaken) {
    log()->warn("Noise IK handshake failed: {}. Retrying in the background.", shaken->error());
  } else {
    log()->info("Noise IK handshake succeeded! Ephemeral dynamic session key negotiated.");
  }

  // The steps below do not suspend: on the run's strand, a stop seen here is the last word.
  if (stop.stopped()) co_return;
  {
    std::lock_guard lock(slot->mutex);
    slot->client = client;
  }

  if (stop.stopped()) {
    release_slot(*slot, client);
    co_return;
  }
  auto made = options.make_interceptor ? options.make_interceptor() : [] {
    return LinuxTunInterceptor::create("tun_ks0", asio::ip::make_address_v4("10.16.0.2"))
        .map([](auto tun) { return std::shared_ptr<Interceptor>(std::move(tun)); });
  }();
  if (!made) {
    log()->error("Failed to create LinuxTunInterceptor: {}", made.error());
    co_return;
  }
  auto interceptor = std::move(*made);

  {
    client->leave_runtime();
    Workers workers;
    workers.outbound = std::thread(run_outbound_worker, interceptor, client, workers.running, probe);
    workers.inbound = std::thread(run_receive_worker, client, interceptor, workers.running, workers.wake_fd);
    PathMonitor monitor(client, MonitorOptions{.tick = options.monitor_tick,
                                               .silence_limit = options.silence_limit,
                                               .relay_public = *relay_public});
    // The stop sequence is the only branch that ends by itself; the monitor is cancelled when
    // it does, and the workers are stopped and joined when they go out of scope.
    co_await (stop_sequence(stop, workers.running, options.direct_rtt_monitor, probe, interceptor) || monitor.run());
  }

  release_slot(*slot, client);
  log()->info("Kestrune L3 Interceptor and Multipath tunnel stopped.");
}

}  // namespace

// The channel is read once, by a watcher that is never cancelled: a receive cancelled because
// the step it raced won can lose a stop sent later. Waiters wait on a timer that the watcher
// cancels, and that one may be raced and cancelled freely.
struct StopReceiver::Signal {
  explicit Signal(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;
};

namespace {

asio::awaitable<void> watch_stop(std::shared_ptr<detail::StopChannel> channel,
                                 std::shared_ptr<StopReceiver::Signal> signal) {
  co_await channel->async_receive(use_tuple);  // a stop, or the sender gone
  signal->fired = true;
  signal->timer.cancel();
}

}  // namespace

asio::awaitable<void> StopReceiver::wait() {
  if (stopped_) co_return;
  if (!signal_) {
    const auto ex = co_await asio::this_coro::executor;
    signal_ = std::make_shared<Signal>(ex);
    asio::co_spawn(ex, watch_stop(channel_, signal_), asio::detached);
  }
  if (!signal_->fired) co_await signal_->timer.async_wait(use_tuple);
  if (signal_->fired) stopped_ = true;
}

bool StopReceiver::stopped() {
  if (!stopped_) {
    if (signal_) {
      stopped_ = signal_->fired || channel_->ready() || !channel_->is_open();
    } else {
      channel_->try_receive([this](asio::error_code, bool) { stopped_ = true; });
    }
  }
  return stopped_;
}

asio::awaitable<void> TunnelTask::ended() {
  if (!ended_) co_return;
  co_await ended_->async_receive(use_tuple);
}

std::pair<StopSender, StopReceiver> make_stop_signal(const asio::any_io_executor& ex) {
  auto channel = std::make_shared<detail::StopChannel>(ex, 1);
  return {StopSender(channel), StopReceiver(channel)};
}

bool tunnelable(const SocketAddress& destination) noexcept {
  if (!destination.is_v4()) return false;
  const auto o = destination.v4_octets();
  const std::uint32_t a = destination.v4_host_order();
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if (o[0] == 127 || o[0] == 10) return false;
  if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
  if (o[0] == 192 && o[1] == 168) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (o[0] == 100 && (o[1] & 0xC0) == 64) return false;
  if ((o[0] & 0xF0) == 224) return false;
  return true;
}

void run_outbound_worker(std::shared_ptr<Interceptor> interceptor, std::shared_ptr<MultipathClient> client,
                         std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<DirectRttProbe> probe) {
  // This thread is the tunnel's own, so a full send buffer may be waited out here.
  const SendWaitAllowed may_wait;
  std::array<std::uint8_t, 2048> buffer{};
  int errors_logged = 0;
  while (running->load()) {
    auto read = interceptor->read_outbound(buffer);
    if (!read) {
      if (errors_logged < 20) {
        ++errors_logged;
        engine_log()->debug("interceptor read error: {}", read.error().message());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!*read) continue;
    const auto& datagram = **read;
    const bool ok = tunnelable(datagram.destination);
    engine_log()->debug("outbound {} bytes -> {} (tunnelable: {})", datagram.length, datagram.destination, ok);
    if (!ok) continue;
    probe->note(asio::ip::address_v4(datagram.destination.v4_host_order()), std::chrono::steady_clock::now());
    // The sockets are non-blocking and the send path takes only short locks, so the datagram
    // leaves from this thread without a detour through the runtime.
    if (auto sent = client->send(std::span<const std::uint8_t>(buffer.data(), datagram.length), datagram.destination);
        !sent) {
      engine_log()->debug("send failed: {}", sent.error());
    }
  }
}

void run_receive_worker(std::shared_ptr<MultipathClient> client, std::shared_ptr<Interceptor> interceptor,
                        std::shared_ptr<std::atomic<bool>> running, int wake_fd) {
  std::array<pollfd, 3> waits{{{client->route_fd(RouteId::A), POLLIN, 0},
                               {client->route_fd(RouteId::B), POLLIN, 0},
                               {wake_fd, POLLIN, 0}}};
  const nfds_t count = wake_fd >= 0 ? 3 : 2;
  // Without a wake-up the flag is looked at as often as the outbound worker looks at it.
  const int timeout_ms = wake_fd >= 0 ? -1 : 100;
  while (running->load()) {
    auto got = client->try_recv_deduplicated();
    if (!got) {
      engine_log()->debug("recv_deduplicated error: {}", got.error());
      continue;
    }
    if (!*got) {
      // Both sockets are empty: sleep until either has a datagram, or the run stops.
      (void)::poll(waits.data(), count, timeout_ms);
      continue;
    }
    const auto& datagram = **got;
    if (!datagram.target) {
      engine_log()->debug("inbound {} bytes from relay without target addr (dropped)", datagram.payload.size());
      continue;
    }
    engine_log()->debug("inbound {} bytes from relay for game server {}", datagram.payload.size(), *datagram.target);
    // Written into the device by the thread that read it from the relay: an answer wakes one
    // thread of the tunnel, never a runtime thread and a hand-over after it.
    if (auto r = interceptor->inject_inbound(datagram.payload, *datagram.target); !r) {
      engine_log()->warn("Failed to inject inbound packet into interceptor: {}", r.error().message());
    }
  }
}

namespace {

// Holds `ended` for as long as the run lasts, however it ends: dropping it tells the waiters.
asio::awaitable<void> run_tunnel_holding(StopReceiver stop, std::shared_ptr<ClientSlot> slot,
                                         std::shared_ptr<DirectRttProbe> probe, TunnelOptions options,
                                         [[maybe_unused]] StopSender ended) {
  co_await run_tunnel(std::move(stop), std::move(slot), std::move(probe), std::move(options));
}

}  // namespace

TunnelTask start_tunnel(const asio::any_io_executor& ex, std::shared_ptr<ClientSlot> slot,
                        std::shared_ptr<DirectRttProbe> probe, TunnelOptions options) {
  auto [stop, stop_receiver] = make_stop_signal(ex);
  auto ended = std::make_shared<detail::StopChannel>(ex, 1);
  asio::co_spawn(ex,
                 run_tunnel_holding(std::move(stop_receiver), std::move(slot), std::move(probe), std::move(options),
                                    StopSender(ended)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& error) {
                     log()->error("The tunnel run failed: {}", error.what());
                   } catch (...) {
                     log()->error("The tunnel run failed");
                   }
                 });
  TunnelTask task;
  task.stop_ = std::move(stop);
  task.ended_ = std::move(ended);
  return task;
}

asio::awaitable<void> run_tunnel(StopReceiver stop, std::shared_ptr<ClientSlot> slot,
                                 std::shared_ptr<DirectRttProbe> probe, TunnelOptions options) {
  // One strand for the run and its activities: cancelling one branch never races another.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          run_tunnel_on_strand(std::move(stop), std::move(slot), std::move(probe), std::move(options)),
                          asio::use_awaitable);
}

}  // namespace kestrune::client
