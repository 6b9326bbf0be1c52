#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "client/client_error.h"
#include "client/clock.h"
#include "client/inbound_queue.h"
#include "client/redundancy_mode.h"
#include "proto/packet.h"

namespace kestrune::client {

using base::SocketAddress;

struct ClientOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  // Nothing: read KESTRUNE_REDUNDANCY at construction.
  std::optional<RedundancyMode> redundancy;
  // Handshake pacing: each attempt waits this long for answers, at most this many attempts.
  std::chrono::milliseconds handshake_attempt_timeout{500};
  int handshake_attempts = 5;
};

// The tunnel session with its two relays: the two sockets, the session identity and key, and
// the per-route state the engine works on. Shared by reference counting among the engine
// tasks, the outbound worker and the daemon; the sockets close when the last holder lets go.
class MultipathClient : public std::enable_shared_from_this<MultipathClient> {
 public:
  static constexpr int kSocketBufferBytes = 2 * 1024 * 1024;

  // Binds socket A, then socket B, each on 0.0.0.0:0 with 2 MiB buffers (a refused buffer
  // size is not an error). Failure: the Io variant.
  static tl::expected<std::shared_ptr<MultipathClient>, ClientError> create(const asio::any_io_executor& ex,
                                                                            const SocketAddress& route_a,
                                                                            const SocketAddress& route_b,
                                                                            std::uint32_t session_id,
                                                                            const proto::Key& initial_key,
                                                                            ClientOptions options = {});
  ~MultipathClient();
  MultipathClient(const MultipathClient&) = delete;
  MultipathClient& operator=(const MultipathClient&) = delete;

  const SocketAddress& route_address(RouteId r) const noexcept { return route_addresses_[route_index(r)]; }
  asio::ip::udp::socket& socket(RouteId r) noexcept { return *sockets_[route_index(r)]; }
  std::uint32_t session_id() const noexcept { return session_id_; }
  const Clock& clock() const noexcept { return *clock_; }
  const ClientOptions& options() const noexcept { return options_; }
  RedundancyMode redundancy_mode() const noexcept { return redundancy_mode_; }

  // Local wall-clock time stamp in microseconds.
  std::uint64_t local_timestamp_us() const noexcept { return clock_->wall_us(); }
  // Local time stamp corrected by the relay clock offset, raised to 0 when negative.
  std::uint64_t relay_timestamp_us() const noexcept;

  proto::Key session_key() const;  // a copy taken under the read lock
  // Stores the key of the primary session. Sessions derived from the old key are the
  // engine's to discard here as well.
  void install_session_key(const proto::Key& key);

  RouteId egress() const noexcept { return egress_.load(); }
  RouteId published_primary() const noexcept { return published_primary_.load(); }
  bool duplicating() const noexcept { return duplicating_.load(); }
  bool fec() const noexcept { return fec_.load(); }
  void publish_policy(RouteId primary, bool duplicating, bool fec) noexcept;

  std::int64_t clock_offset_us() const noexcept { return clock_offset_us_.load(); }
  void set_clock_offset_us(std::int64_t v) noexcept { clock_offset_us_.store(v); }

  std::uint64_t last_receive_us() const noexcept { return last_receive_us_.load(); }
  void set_last_receive_us(std::uint64_t v) noexcept { last_receive_us_.store(v); }
  std::uint64_t last_traffic_us() const noexcept { return last_traffic_us_.load(); }
  void set_last_traffic_us(std::uint64_t v) noexcept { last_traffic_us_.store(v); }
  std::uint64_t last_egress_check_us() const noexcept { return last_egress_check_us_.load(); }

  std::uint64_t received(RouteId r) const noexcept { return received_[route_index(r)].load(); }
  void count_received(RouteId r) noexcept { received_[route_index(r)].fetch_add(1); }

  // Every packet the client sends takes the next number, whichever route it goes on.
  std::uint64_t next_sequence() noexcept { return sequence_.fetch_add(1); }

  // While a re-handshake runs, the receive loop hands handshake responses to this inbox.
  void set_handshake_inbox(std::optional<InboundSender> inbox);
  // True when an inbox is installed and took the datagram.
  bool deliver_to_handshake_inbox(RouteId route, std::span<const std::uint8_t> datagram);

  // Applies a successful handshake: resets the per-route measurements and the redundancy
  // state to the new egress, stamps the receive and egress-check times, stores the egress
  // and installs its key. Returns the previous egress.
  RouteId install_handshake(RouteId egress, const proto::Key& key);

 private:
  MultipathClient(const SocketAddress& route_a, const SocketAddress& route_b, std::uint32_t session_id,
                  const proto::Key& initial_key, ClientOptions options);

  ClientOptions options_;
  std::shared_ptr<const Clock> clock_;
  std::array<SocketAddress, 2> route_addresses_;
  std::array<std::unique_ptr<asio::ip::udp::socket>, 2> sockets_;
  const std::uint32_t session_id_;
  RedundancyMode redundancy_mode_ = RedundancyMode::Off;

  mutable std::shared_mutex key_mutex_;
  proto::Key session_key_{};

  std::atomic<RouteId> egress_{RouteId::A};
  std::atomic<RouteId> published_primary_{RouteId::A};
  std::atomic<bool> duplicating_{true};
  std::atomic<bool> fec_{false};
  std::atomic<std::int64_t> clock_offset_us_{0};
  std::atomic<std::uint64_t> last_receive_us_{0};
  std::atomic<std::uint64_t> last_traffic_us_{0};
  std::atomic<std::uint64_t> last_egress_check_us_{0};
  std::array<std::atomic<std::uint64_t>, 2> received_{};
  std::atomic<std::uint64_t> sequence_{0};

  std::mutex inbox_mutex_;
  std::optional<InboundSender> handshake_inbox_;
};

}  // namespace kestrune::client
