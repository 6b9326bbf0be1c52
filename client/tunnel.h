#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

#include "client/interceptor.h"
#include "client/monitor.h"
#include "client/multipath_client.h"
#include "client/session.h"

namespace kestrune::client {

// The daemon's direct round-trip measurement: the outbound worker notes where game packets
// go, the daemon's monitor pings that address and stores the result.
struct DirectRttProbe {
  struct Target {
    asio::ip::address_v4 address;
    std::chrono::steady_clock::time_point seen;
  };
  std::mutex mutex;  // held only for a copy or a store
  std::optional<Target> target;
  std::atomic<std::uint64_t> rtt_us{0};  // 0: unknown

  void note(asio::ip::address_v4 address, std::chrono::steady_clock::time_point seen) {
    std::lock_guard lock(mutex);
    target = Target{address, seen};
  }
  std::optional<Target> latest() {
    std::lock_guard lock(mutex);
    return target;
  }
};

// The daemon's slot for the running tunnel's client: STATUS and SWITCH_EGRESS look here.
struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<MultipathClient> client;

  std::shared_ptr<MultipathClient> get() {
    std::lock_guard lock(mutex);
    return client;
  }
};

namespace detail {
using StopChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

// The sending half of a one-shot stop signal. Sending, or dropping the sender, stops the tunnel.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~StopSender() { close(); }
  void send() {
    if (channel_) channel_->try_send(asio::error_code{}, true);
  }

 private:
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<detail::StopChannel> channel_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  // Completes when a stop was sent or the sender has gone (at once ever after). May be raced
  // against other work, cancelled and awaited again; always from the same strand.
  asio::awaitable<void> wait();
  // Whether a stop was sent or the sender has gone, without waiting.
  bool stopped();

  struct Signal;

 private:
  std::shared_ptr<detail::StopChannel> channel_;
  std::shared_ptr<Signal> signal_;
  bool stopped_ = false;
};

std::pair<StopSender, StopReceiver> make_stop_signal(const asio::any_io_executor& ex);

using InterceptorFactory = std::function<tl::expected<std::shared_ptr<Interceptor>, std::string>()>;
using DirectRttMonitor = std::function<asio::awaitable<void>(std::shared_ptr<DirectRttProbe>)>;

struct TunnelOptions {
  // Nothing: read from the process environment at the start of the run.
  std::optional<TunnelEnvironment> environment;
  RelayDiscovery discovery;
  ClientOptions client;
  // Nothing: the "tun_ks0" device with 10.16.0.2.
  InterceptorFactory make_interceptor;
  // The daemon's direct round-trip monitor; nothing runs when empty.
  DirectRttMonitor direct_rtt_monitor;
  std::chrono::milliseconds monitor_tick{200};
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(5);
};

// Whether a game datagram to `destination` may enter the tunnel: public IPv4 only.
bool tunnelable(const SocketAddress& destination) noexcept;

// The outbound worker's loop, on a thread of its own: reads the interceptor until `running`
// clears and sends every tunnelable datagram. Returns when `running` is false.
void run_outbound_worker(std::shared_ptr<Interceptor> interceptor, std::shared_ptr<MultipathClient> client,
                         std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<DirectRttProbe> probe);

// The receive worker's loop, on a thread of its own: waits on both route sockets and writes every
// returned datagram into the interceptor itself. Returns when `running` is false; a write to
// the eventfd `wake_fd` (or, without one, a 100 ms poll bound) makes it look at the flag.
void run_receive_worker(std::shared_ptr<MultipathClient> client, std::shared_ptr<Interceptor> interceptor,
                        std::shared_ptr<std::atomic<bool>> running, int wake_fd);

// The whole tunnel run: endpoints, client, key, first handshake, interceptor and the engine
// activities, until `stop` fires; then everything is taken down in order. A stop during
// start-up ends the run at the step it reached: a stopped run never publishes its client nor
// makes the device.
asio::awaitable<void> run_tunnel(StopReceiver stop, std::shared_ptr<ClientSlot> slot,
                                 std::shared_ptr<DirectRttProbe> probe, TunnelOptions options = {});

// A tunnel run as its starter holds it. The device name is fixed, so a new run must not start
// before the previous one has let go of the device: stop it, then await `ended`.
class TunnelTask {
 public:
  TunnelTask() = default;
  // Sends the stop signal (dropping the task does too).
  void stop() { stop_.send(); }
  // Completes once the run has returned; at once for a task that never started.
  asio::awaitable<void> ended();

 private:
  friend TunnelTask start_tunnel(const asio::any_io_executor&, std::shared_ptr<ClientSlot>,
                                 std::shared_ptr<DirectRttProbe>, TunnelOptions);
  StopSender stop_;
  std::shared_ptr<detail::StopChannel> ended_;
};

// Spawns `run_tunnel` on `ex`; an exception escaping the run is logged.
TunnelTask start_tunnel(const asio::any_io_executor& ex, std::shared_ptr<ClientSlot> slot,
                        std::shared_ptr<DirectRttProbe> probe, TunnelOptions options = {});

}  // namespace kestrune::client
