#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "base/async_mutex.h"
#include "base/log_limiter.h"
#include "base/socket_address.h"
#include "client/client_error.h"
#include "client/clock.h"
#include "client/inbound_queue.h"
#include "client/path_stats.h"
#include "client/redundancy_mode.h"
#include "client/redundancy_policy.h"
#include "proto/fec.h"
#include "proto/packet.h"
#include "proto/replay.h"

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

// The snapshot handed to the daemon; loss in tenths of a percent, times in microseconds.
struct MultipathStats {
  SocketAddress route_a;
  SocketAddress route_b;
  std::uint64_t rtt_a_us = 0;
  std::uint64_t rtt_b_us = 0;
  std::uint64_t jitter_a_us = 0;
  std::uint64_t jitter_b_us = 0;
  std::uint64_t received_a = 0;
  std::uint64_t received_b = 0;
  std::uint32_t loss_a = 0;
  std::uint32_t loss_b = 0;
  bool down_a = false;
  bool down_b = false;
  bool egress_is_b = false;
  bool primary_is_b = false;
  bool duplicating = false;
  bool fec = false;
};

// A game datagram handed back by the relays, with the game server it came from.
struct ReceivedDatagram {
  std::vector<std::uint8_t> payload;
  std::optional<SocketAddress> target;
};

// Marks the calling thread, for the object's lifetime, as one that may wait briefly for room
// in a full send buffer: the outbound worker's own thread. Any other thread may be one of the
// runtime's, where such a wait would stall every task on it, so there a full buffer fails the
// send at once.
class SendWaitAllowed {
 public:
  SendWaitAllowed();
  ~SendWaitAllowed();
  SendWaitAllowed(const SendWaitAllowed&) = delete;
  SendWaitAllowed& operator=(const SendWaitAllowed&) = delete;

 private:
  bool previous_;
};

namespace detail {
// One datagram on a non-blocking socket, to `to` or, without it, to the connected peer. A full
// send buffer is waited out for up to 150 ms where `SendWaitAllowed` permits, else an error.
tl::expected<void, std::error_code> send_datagram(int fd, std::span<const std::uint8_t> bytes, const SocketAddress* to);
}  // namespace detail

// The tunnel session with its two relays: the two sockets, the session identity and key, and
// the per-route state the engine works on. Shared by reference counting among the engine
// tasks, the outbound worker and the daemon; the sockets close when the last holder lets go.
class MultipathClient : public std::enable_shared_from_this<MultipathClient> {
 public:
  static constexpr int kSocketBufferBytes = 2 * 1024 * 1024;

  // Binds socket A, then socket B, each on 0.0.0.0:0 with 2 MiB buffers (a refused buffer
  // size is not an error), and connects each to its relay. Failure: the Io variant.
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
  // The runtime's handle on `r`'s socket, until `leave_runtime`.
  asio::ip::udp::socket& socket(RouteId r) noexcept { return *sockets_[route_index(r)]; }
  // The descriptor of `r`'s socket, for the whole life of the client.
  int route_fd(RouteId r) const noexcept { return fds_[route_index(r)]; }
  // Takes both sockets off the runtime's event loop for good: a thread of the tunnel's own waits
  // on them from here on, and the loop would otherwise wake for every datagram it never reads.
  // Waiting through `socket()` or `recv_deduplicated` belongs to the time before.
  void leave_runtime();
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

  // Held for the whole of each handshake on this client. A second handshake running alongside
  // would install its own inbox, starving the first of its answers, and the two would end by
  // installing two different keys, one of which the relays no longer hold.
  base::AsyncMutex& handshake_turn() noexcept { return handshake_turn_; }

  // While a re-handshake runs, the receive loop hands handshake responses to this inbox.
  void set_handshake_inbox(std::optional<InboundSender> inbox);
  // Clears the inbox only while it is still `inbox`.
  void clear_handshake_inbox(const InboundSender& inbox);
  // True when an inbox is installed and took the datagram.
  bool deliver_to_handshake_inbox(RouteId route, std::span<const std::uint8_t> datagram);

  // --- the engine -------------------------------------------------------------------------

  static constexpr std::size_t kMaxSecondarySessions = 1024;
  static constexpr std::uint8_t kSecondaryAnnouncements = 3;
  static constexpr auto kSecondaryReannounce = std::chrono::seconds(10);

  // Wraps one game datagram for `target` and sends it on the route(s) the policy published,
  // with parity and a secondary-session announcement when due. Callable from any thread; it
  // never waits on the runtime, and waits for a full send buffer only where `SendWaitAllowed`
  // permits. Route failures are logged, not returned.
  tl::expected<std::uint64_t, ClientError> send(std::span<const std::uint8_t> payload,
                                                const std::optional<SocketAddress>& target);
  // Connects each route socket to its relay anew, so that the kernel delivers only that
  // relay's datagrams to it, from the source address that reaches the relay now. A relay that
  // cannot be reached (no route yet) leaves its socket unconnected until the next handshake
  // tries again; sends name the relay either way.
  void connect_routes();
  bool route_connected(RouteId r) const noexcept { return connected_[route_index(r)].load(); }

  // Sends `bytes` unchanged to `route`'s relay, never waiting on a runtime thread (above).
  tl::expected<void, std::error_code> send_to_relay(RouteId route, std::span<const std::uint8_t> bytes);
  // Sends one finished packet on `route`, with the peer-forward marker when that route's relay
  // is not the egress (and the two relays are not one and the same).
  tl::expected<void, std::error_code> send_on_route(RouteId route, std::span<const std::uint8_t> packet);
  // The next game datagram from either relay: authenticated, fresh, rebuilt from parity when
  // lost. Probe answers and handshake responses are consumed on the way. One reader at a time:
  // the receive worker, or whoever awaits this instead of running it.
  asio::awaitable<tl::expected<ReceivedDatagram, ClientError>> recv_deduplicated();
  // The same without waiting: nothing when neither socket holds a datagram any more. The
  // receive worker calls it from its own thread and waits on the sockets itself.
  tl::expected<std::optional<ReceivedDatagram>, ClientError> try_recv_deduplicated();

  MultipathStats stats() const;
  // Measures both routes, lets the redundancy policy decide and publishes its flags.
  void update_policy();
  ProbeWindow& probe_window(RouteId r) noexcept { return windows_[route_index(r)]; }
  const ProbeWindow& probe_window(RouteId r) const noexcept { return windows_[route_index(r)]; }
  RouteStatistics route_stats(RouteId r) const { return route_statistics(probe_window(r), clock_->now()); }
  const RedundancyPolicy& policy() const noexcept { return policy_; }

  // Forgets secondary sessions unused for `idle` (and their keys and receive states);
  // returns how many went.
  std::size_t prune_secondary_sessions(std::chrono::nanoseconds idle);
  std::size_t secondary_session_count() const;
  std::optional<std::uint32_t> secondary_id_for(const SocketAddress& target) const;
  std::optional<SocketAddress> primary_target() const;
  std::size_t receive_state_count() const;
  // Datagrams rebuilt from parity on the way back (kept for the test tools and reports).
  std::uint64_t rebuilt_count() const noexcept { return rebuilt_.load(); }

  // The 31-bit id of the secondary session for `target` under `session_id`.
  static std::uint32_t secondary_id(std::uint32_t session_id, const SocketAddress& target) noexcept;

  // Applies a successful handshake: resets the per-route measurements and the redundancy
  // state to the new egress, stamps the receive and egress-check times, stores the egress
  // and installs its key. Returns the previous egress.
  RouteId install_handshake(RouteId egress, const proto::Key& key);

 private:
  MultipathClient(const SocketAddress& route_a, const SocketAddress& route_b, std::uint32_t session_id,
                  const proto::Key& initial_key, ClientOptions options);
  // One datagram read from `route`'s socket: the game datagram it carries, if any.
  std::optional<ReceivedDatagram> accept_datagram(RouteId route, std::span<const std::uint8_t> datagram);

  ClientOptions options_;
  std::shared_ptr<const Clock> clock_;
  std::array<SocketAddress, 2> route_addresses_;
  std::array<std::unique_ptr<asio::ip::udp::socket>, 2> sockets_;
  std::array<int, 2> fds_{-1, -1};
  bool left_runtime_ = false;  // the descriptors are then this object's to close
  std::array<std::atomic<bool>, 2> connected_{};
  const std::uint32_t session_id_;
  const RedundancyMode redundancy_mode_;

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

  base::AsyncMutex handshake_turn_;
  std::mutex inbox_mutex_;
  std::optional<InboundSender> handshake_inbox_;

  std::array<ProbeWindow, 2> windows_;
  RedundancyPolicy policy_;

  struct SecondaryEntry {
    SocketAddress target;
    std::uint32_t id = 0;
    proto::Key key{};
    proto::FecEncoder encoder;
    Instant created;
    Instant last_used;
    Instant last_open;
    std::uint8_t announcements_left = kSecondaryAnnouncements;
  };
  mutable std::mutex secondary_mutex_;  // taken before secondary_keys_mutex_, never after
  std::optional<SocketAddress> primary_target_;
  proto::FecEncoder primary_encoder_;
  std::unordered_map<SocketAddress, SecondaryEntry> secondaries_;

  mutable std::shared_mutex secondary_keys_mutex_;
  std::unordered_map<std::uint32_t, proto::Key> secondary_keys_;

  struct ReceiveState {
    proto::ReplayWindow window;
    proto::FecDecoder decoder;
  };
  // Held per packet by the receive worker and by pruning; nothing waits while holding it.
  mutable std::mutex receive_mutex_;
  std::unordered_map<std::uint32_t, ReceiveState> receive_states_;

  mutable std::mutex rebuilt_mutex_;
  std::deque<ReceivedDatagram> rebuilt_queue_;
  std::atomic<std::uint64_t> rebuilt_{0};

  // The reader's buffers, reused for every datagram.
  std::array<std::array<std::uint8_t, proto::kMaxPacketLen>, 2> receive_buffers_{};
  std::uint32_t fairness_ = 0x9E3779B9u;
  // Anyone can send us datagrams that fail authentication; the warning must not scale with them.
  base::LogLimiter unauthenticated_log_{"unauthenticated return packets"};
};

}  // namespace kestrune::client
