/*
 * Carries one relay session over two IPv4 UDP sockets, one per route, each connected to its relay.
 * send encodes a payload under the main session or a per-target secondary session, optionally adds
 * an announcement and a parity packet, and sends them on the primary route or on both. The receive
 * path reads either socket, authenticates, drops replays through a per-session window and rebuilds
 * lost packets from parity into a queue drained before the sockets. Policy (primary, duplicating,
 * fec) is published through atomics that send reads. Where several locks nest, secondary_mutex_ is
 * taken first, then secondary_keys_mutex_ or receive_mutex_; instances are built only by create,
 * which opens the sockets.
 */
#include "client/multipath_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/log.h"
#include "client/siphash.h"
#include "proto/handshake.h"

namespace kestrune::client {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::multipath");
  return l;
}

// Text for the debug line that reports a discarded replay.
std::string_view verdict_text(proto::ReplayVerdict v) {
  switch (v) {
    case proto::ReplayVerdict::Fresh:
      return "fresh";
    case proto::ReplayVerdict::Duplicate:
      return "duplicate";
    case proto::ReplayVerdict::Stale:
      return "stale";
  }
  return "unknown";
}

// A marked packet too long for the wire: the value is the marked length, the text the packet
// codec's, and it compares equal to an invalid-argument error.
class MarkedPacketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrune marked packet"; }
  // The error value is the marked length, turned back into the packet codec's too-large message.
  std::string message(int length) const override {
    return proto::to_string(proto::PacketError::packet_too_large(static_cast<std::size_t>(length)));
  }
  // Every value maps to invalid_argument, so callers can compare the code against
  // std::errc::invalid_argument.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

const std::error_category& marked_packet_category() {
  static const MarkedPacketCategory category;
  return category;
}

// Off by default: a send on a full socket buffer fails at once unless a SendWaitAllowed object is
// alive on the same thread.
thread_local bool send_wait_allowed = false;

}  // namespace

// Saves and restores the previous flag, so nested scopes unwind correctly.
SendWaitAllowed::SendWaitAllowed() : previous_(send_wait_allowed) { send_wait_allowed = true; }
SendWaitAllowed::~SendWaitAllowed() { send_wait_allowed = previous_; }

namespace detail {

// A null `to` uses send on the connected socket. EINTR is retried without limit and one
// ECONNREFUSED is retried once; with waiting allowed, a full buffer gets up to three polls of 50
// ms each before resource_unavailable_try_again, otherwise that error comes at the first EAGAIN.
tl::expected<void, std::error_code> send_datagram(int fd, std::span<const std::uint8_t> bytes, const SocketAddress* to) {
  std::optional<asio::ip::udp::endpoint> endpoint;
  if (to) endpoint = base::to_endpoint(*to);
  int waits_left = send_wait_allowed ? 3 : 0;
  bool refusal_seen = false;
  for (;;) {
    const auto n = endpoint ? ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, endpoint->data(),
                                       static_cast<socklen_t>(endpoint->size()))
                            : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // On a connected socket an ICMP error about an earlier datagram is reported by the next
    // call, which then sends nothing: that datagram still has to go.
    if (errno == ECONNREFUSED && !refusal_seen) {
      refusal_seen = true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(std::error_code(errno, std::system_category()));
    // Post-decrement: starting at 3, the checks see 3, 2 and 1 and wait, then fail on seeing 0.
    if (waits_left-- == 0) return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, 50);
  }
}

}  // namespace detail

namespace {

// The socket is made by hand so it is close-on-exec from the start: the daemon spawns
// system commands while the tunnel runs.
tl::expected<std::unique_ptr<asio::ip::udp::socket>, std::error_code> open_route_socket(const asio::any_io_executor& ex) {
  // Non-blocking, so sends report EAGAIN and recv never blocks the caller.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  const int size = MultipathClient::kSocketBufferBytes;
  // The kernel may cap or refuse the size; the tunnel still works with smaller buffers.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Binding to the wildcard address with port 0 lets the kernel choose an ephemeral port before
  // connect_routes pins the source address.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(fd);
    return tl::unexpected(ec);
  }
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  socket->assign(asio::ip::udp::v4(), fd, ec);
  // On a failed assign asio has not taken the descriptor, so it is closed by hand.
  if (ec) {
    ::close(fd);
    return tl::unexpected(ec);
  }
  return socket;
}

}  // namespace

// The clock defaults to system_clock and the redundancy mode to the environment's.
// policy_.reset(A) primes the policy, but its decision is not published here.
MultipathClient::MultipathClient(const SocketAddress& route_a, const SocketAddress& route_b, std::uint32_t session_id,
                                 const proto::Key& initial_key, ClientOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      route_addresses_{route_a, route_b},
      session_id_(session_id),
      redundancy_mode_(options_.redundancy ? *options_.redundancy : redundancy_mode_from_env()),
      session_key_(initial_key),
      windows_{ProbeWindow(clock_->now()), ProbeWindow(clock_->now())},
      policy_(redundancy_mode_) {
  policy_.reset(RouteId::A);
}

// Raw descriptors are closed only after leave_runtime has detached them from the asio sockets;
// otherwise the sockets close them on destruction.
MultipathClient::~MultipathClient() {
  sodium_memzero(session_key_.data(), session_key_.size());
  if (left_runtime_) {
    for (const int fd : fds_) ::close(fd);
  }
}

// Releases each descriptor from its asio socket so it outlives the io objects; a second call does
// nothing.
void MultipathClient::leave_runtime() {
  if (left_runtime_) return;
  for (auto& socket : sockets_) {
    asio::error_code ignored;
    (void)socket->release(ignored);
  }
  left_runtime_ = true;
}

// Opens the sockets one at a time; on failure the partly built client is dropped, and any socket
// already opened closes with it.
tl::expected<std::shared_ptr<MultipathClient>, ClientError> MultipathClient::create(
    const asio::any_io_executor& ex, const SocketAddress& route_a, const SocketAddress& route_b,
    std::uint32_t session_id, const proto::Key& initial_key, ClientOptions options) {
  std::shared_ptr<MultipathClient> client(
      new MultipathClient(route_a, route_b, session_id, initial_key, std::move(options)));
  for (auto& socket : client->sockets_) {
    auto opened = open_route_socket(ex);
    if (!opened) return tl::unexpected(ClientError::from_io(opened.error()));
    socket = std::move(*opened);
  }
  // Raw descriptors are cached for the send and receive paths, which call the system directly.
  for (std::size_t i = 0; i < client->sockets_.size(); ++i) client->fds_[i] = client->sockets_[i]->native_handle();
  client->connect_routes();
  // All three liveness times start at now, so the monitor sees neither silence nor idleness on a
  // fresh client.
  const auto now = client->clock_->wall_us();
  client->last_receive_us_ = now;
  client->last_traffic_us_ = now;
  client->last_egress_check_us_ = now;
  return client;
}

// Local wall time plus the signed offset, clamped at zero, e.g. local 1,000 with offset -5,000
// gives 0.
std::uint64_t MultipathClient::relay_timestamp_us() const noexcept {
  const auto local = static_cast<std::int64_t>(clock_->wall_us());
  const auto corrected = local + clock_offset_us_.load();
  return corrected < 0 ? 0 : static_cast<std::uint64_t>(corrected);
}

// Returns a copy under a shared lock; callers wipe their copy after use.
proto::Key MultipathClient::session_key() const {
  std::shared_lock lock(key_mutex_);
  return session_key_;
}

// Secondary keys are derived from the session key, so all secondary sessions and their keys are
// dropped and wiped with the old key.
void MultipathClient::install_session_key(const proto::Key& key) {
  {
    std::unique_lock lock(key_mutex_);
    session_key_ = key;
  }
  std::lock_guard table(secondary_mutex_);
  for (auto& [target, entry] : secondaries_) sodium_memzero(entry.key.data(), entry.key.size());
  secondaries_.clear();
  std::unique_lock keys(secondary_keys_mutex_);
  for (auto& [id, k] : secondary_keys_) sodium_memzero(k.data(), k.size());
  secondary_keys_.clear();
}

// Three separate stores: a reader may briefly see a mix of old and new fields.
void MultipathClient::publish_policy(RouteId primary, bool duplicating, bool fec) noexcept {
  published_primary_.store(primary);
  duplicating_.store(duplicating);
  fec_.store(fec);
}

void MultipathClient::set_handshake_inbox(std::optional<InboundSender> inbox) {
  std::lock_guard lock(inbox_mutex_);
  handshake_inbox_ = std::move(inbox);
}

// Clears only if the installed inbox is the same queue, so a finished handshake cannot remove a
// newer handshake's inbox.
void MultipathClient::clear_handshake_inbox(const InboundSender& inbox) {
  std::lock_guard lock(inbox_mutex_);
  if (handshake_inbox_ && handshake_inbox_->same_queue(inbox)) handshake_inbox_.reset();
}

// False when no inbox is installed or the push is refused.
bool MultipathClient::deliver_to_handshake_inbox(RouteId route, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(inbox_mutex_);
  return handshake_inbox_ && handshake_inbox_->push(route, datagram);
}

// Resets probe windows and policy, publishes the new decision, refreshes the receive and
// egress-check times, swaps egress and key, then drops receive states and rebuilt packets; returns
// the previous egress.
RouteId MultipathClient::install_handshake(RouteId egress, const proto::Key& key) {
  // Measurements and policy describe the old session; both start over from the new egress.
  const auto instant = clock_->now();
  for (auto& w : windows_) w.reset(instant);
  const auto decision = policy_.reset(egress);
  publish_policy(decision.primary, decision.duplicating, decision.fec);
  const auto now = clock_->wall_us();
  last_receive_us_.store(now);
  last_egress_check_us_.store(now);
  const auto previous = egress_.exchange(egress);
  install_session_key(key);
  // Every packet tagged with the old key now fails authentication, and the relay that answers
  // under the new key may number its packets afresh (another egress, or a restarted relay):
  // the old sequence windows would drop its first packets as duplicates or stale.
  {
    std::lock_guard lock(receive_mutex_);
    receive_states_.clear();
  }
  {
    std::lock_guard lock(rebuilt_mutex_);
    rebuilt_queue_.clear();
  }
  return previous;
}

// Hashes a big-endian session id, the 4 or 16 address bytes and a big-endian port, e.g. 10 bytes
// for an IPv4 target. The hash has fixed zero keys, so the same session and target always give the
// same id, and the top bit is cleared, leaving 0 to 2^31-1.
std::uint32_t MultipathClient::secondary_id(std::uint32_t session_id, const SocketAddress& target) noexcept {
  std::array<std::uint8_t, 4 + 16 + 2> bytes{};
  base::store_be32(bytes.data(), session_id);
  const std::size_t addr_len = target.is_v4() ? 4 : 16;
  std::copy_n(target.addr.begin(), addr_len, bytes.begin() + 4);
  base::store_be16(bytes.data() + 4 + addr_len, target.port);
  const auto hash = siphash13(0, 0, std::span<const std::uint8_t>(bytes.data(), 4 + addr_len + 2));
  return static_cast<std::uint32_t>(hash) & 0x7FFF'FFFFu;
}

// The policy is read once at the start, so one call follows one decision; the result is the data
// packet's sequence number.
tl::expected<std::uint64_t, ClientError> MultipathClient::send(std::span<const std::uint8_t> payload,
                                                               const std::optional<SocketAddress>& target) {
  const RouteId primary = published_primary();
  const bool dup = duplicating();
  const bool parity_on = fec();

  const std::uint64_t seq = next_sequence();
  const std::uint64_t ts = relay_timestamp_us();
  // Liveness times stay on the local clock, the one the monitor and the watchdog read them
  // with: the relay's clock may be seconds or hours away from ours.
  last_traffic_us_.store(clock_->wall_us());
  proto::Key key = session_key();

  // Packets are built into stack buffers under the table lock and sent only after it is released.
  std::array<std::uint8_t, proto::kMaxPacketLen> data{};
  std::array<std::uint8_t, proto::kMaxPacketLen> parity{};
  std::array<std::uint8_t, proto::kHeaderLen + 4> open{};
  std::size_t data_len = 0, parity_len = 0, open_len = 0;
  {
    std::lock_guard table(secondary_mutex_);
    const auto now = clock_->now();
    std::uint32_t sid = session_id_;
    const proto::Key* chosen_key = &key;
    proto::FecEncoder* encoder = &primary_encoder_;
    bool open_due = false;
    // The first target ever given becomes the primary target and uses the main session id and key;
    // any other target gets a secondary session.
    if (target && !primary_target_) primary_target_ = *target;
    if (target && *target != *primary_target_) {
      auto it = secondaries_.find(*target);
      if (it == secondaries_.end()) {
        // At the cap, the least recently used session is evicted with its key and receive state
        // before the new one is added.
        if (secondaries_.size() >= kMaxSecondarySessions) {
          auto oldest = std::min_element(secondaries_.begin(), secondaries_.end(), [](const auto& x, const auto& y) {
            return x.second.last_used < y.second.last_used;
          });
          {
            std::unique_lock keys(secondary_keys_mutex_);
            secondary_keys_.erase(oldest->second.id);
          }
          {
            // Under the table's lock, so no packet of the evicted session can bring it back.
            std::lock_guard receive(receive_mutex_);
            receive_states_.erase(oldest->second.id);
          }
          sodium_memzero(oldest->second.key.data(), oldest->second.key.size());
          secondaries_.erase(oldest);
        }
        SecondaryEntry entry;
        entry.target = *target;
        entry.id = secondary_id(session_id_, *target);
        // Derived from the current main key, which is why install_session_key discards every
        // secondary session.
        entry.key = proto::derive_secondary_key(key, entry.id);
        entry.created = entry.last_used = entry.last_open = now;
        {
          std::unique_lock keys(secondary_keys_mutex_);
          secondary_keys_[entry.id] = entry.key;
        }
        it = secondaries_.emplace(*target, std::move(entry)).first;
      }
      auto& e = it->second;
      e.last_used = now;
      // Each send consumes one of the remaining announcements; after that the session is announced
      // again every kSecondaryReannounce.
      if (e.announcements_left > 0) {
        --e.announcements_left;
        e.last_open = now;
        open_due = true;
      } else if (now - e.last_open >= kSecondaryReannounce) {
        e.last_open = now;
        open_due = true;
      }
      sid = e.id;
      chosen_key = &e.key;
      encoder = &e.encoder;
    }

    auto encoded = proto::encode_packet(*chosen_key, sid, seq, ts, 0, target, payload, data);
    if (!encoded) {
      sodium_memzero(key.data(), key.size());
      return tl::unexpected(ClientError::protocol(encoded.error()));
    }
    data_len = *encoded;

    // Parity is built only with FEC on and duplication off. Otherwise the encoder is reset so a
    // partly filled block does not carry across modes. add yields a block only when one is
    // complete.
    if (parity_on && !dup) {
      if (auto block = encoder->add(seq, proto::target6_of(target), payload)) {
        // The parity packet takes its own sequence number after the data's; if encoding fails the
        // data still goes out alone.
        if (auto p = proto::encode_packet(*chosen_key, sid, next_sequence(), ts, proto::FLAG_PARITY, std::nullopt,
                                          *block, parity)) {
          parity_len = *p;
        }
      }
    } else {
      encoder->reset();
    }

    if (open_due) {
      std::array<std::uint8_t, 4> id_bytes{};
      base::store_be32(id_bytes.data(), sid);
      // Encoded under the main key and main session id, carrying the secondary id as four
      // big-endian bytes, so the relay can read it before it knows the secondary key.
      if (auto o = proto::encode_packet(key, session_id_, next_sequence(), ts, proto::FLAG_SECONDARY_OPEN, std::nullopt,
                                        id_bytes, open)) {
        open_len = *o;
      }
    }
  }
  sodium_memzero(key.data(), key.size());

  // Sends on both routes when duplicating, otherwise only on the primary. Within a route the order
  // is announcement, data, parity, and only the last failure is logged; the sequence is returned
  // even when every send fails.
  for (const RouteId route : {RouteId::A, RouteId::B}) {
    if (!dup && primary != route) continue;
    std::optional<std::error_code> failure;
    const auto put = [&](std::span<const std::uint8_t> packet) {
      if (packet.empty()) return;
      if (auto r = send_on_route(route, packet); !r) failure = r.error();
    };
    put(std::span<const std::uint8_t>(open.data(), open_len));
    put(std::span<const std::uint8_t>(data.data(), data_len));
    put(std::span<const std::uint8_t>(parity.data(), parity_len));
    if (failure) log()->warn("Failed to dispatch on Route {}: {}", route, failure->message());
  }
  return seq;
}

// A failed connect is logged and recorded in connected_, not treated as fatal; sends stay
// addressed.
void MultipathClient::connect_routes() {
  for (const RouteId route : {RouteId::A, RouteId::B}) {
    const auto i = route_index(route);
    const int fd = fds_[i];
    // Connecting pins the socket to the source address of the moment. Dissolving the old
    // association first lets the kernel choose afresh, so a handshake after a network change
    // (a new address, another interface) starts from the address that now reaches the relay.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)::connect(fd, &none, sizeof none);
    const auto endpoint = base::to_endpoint(route_addresses_[i]);
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
      connected_[i].store(true);
    } else {
      connected_[i].store(false);
      log()->debug("Route {} socket not connected to {} yet: {}", route, route_addresses_[i],
                   std::error_code(errno, std::system_category()).message());
    }
  }
}

tl::expected<void, std::error_code> MultipathClient::send_to_relay(RouteId route, std::span<const std::uint8_t> bytes) {
  // Always addressed: a send never depends on the association of the moment, which the
  // handshake may be renewing from another thread.
  const auto i = route_index(route);
  return detail::send_datagram(fds_[i], bytes, &route_addresses_[i]);
}

// When both routes share one address, or the route is the egress, the packet goes out as is;
// otherwise it is prefixed with the peer-forward marker. If the marked length exceeds
// kMaxPacketLen, the error code's value is that length.
tl::expected<void, std::error_code> MultipathClient::send_on_route(RouteId route, std::span<const std::uint8_t> packet) {
  if (route_addresses_[0] == route_addresses_[1] || route == egress()) return send_to_relay(route, packet);
  const std::size_t marked_len = packet.size() + proto::kPeerForwardMarker.size();
  if (marked_len > proto::kMaxPacketLen) {
    return tl::unexpected(std::error_code(static_cast<int>(marked_len), marked_packet_category()));
  }
  std::array<std::uint8_t, proto::kMaxPacketLen> marked{};
  std::copy(proto::kPeerForwardMarker.begin(), proto::kPeerForwardMarker.end(), marked.begin());
  std::copy(packet.begin(), packet.end(), marked.begin() + proto::kPeerForwardMarker.size());
  return send_to_relay(route, std::span<const std::uint8_t>(marked.data(), marked_len));
}

// Needs more than 7 bytes so the flags and session id can be read. Handshake responses go only to
// the inbox. Any other packet is decoded with the main key or its secondary key, and an unknown
// session id is dropped.
std::optional<ReceivedDatagram> MultipathClient::accept_datagram(RouteId route, std::span<const std::uint8_t> datagram) {
  if (datagram.size() <= 7) return std::nullopt;
  if (base::load_be16(datagram.data()) == proto::kMagic &&
      (base::load_be16(datagram.data() + 2) & proto::FLAG_HANDSHAKE_RESPONSE) != 0) {
    deliver_to_handshake_inbox(route, datagram);
    return std::nullopt;
  }
  const std::uint32_t sid = base::load_be32(datagram.data() + 4);
  proto::Key key{};
  if (sid == session_id_) {
    key = session_key();
  } else {
    std::shared_lock keys(secondary_keys_mutex_);
    auto it = secondary_keys_.find(sid);
    if (it == secondary_keys_.end()) {
      log()->debug("Discarded packet for unknown session {}", sid);
      return std::nullopt;
    }
    key = it->second;
  }
  auto decoded = proto::decode_packet(key, datagram);
  sodium_memzero(key.data(), key.size());
  if (!decoded) {
    unauthenticated_log_.warn(*log(), "Discarded unauthenticated return packet: {}", decoded.error());
    return std::nullopt;
  }
  const auto& header = decoded->header;
  // On the relay's clock, which is what the replay window compares header timestamps with.
  const std::uint64_t now_us = relay_timestamp_us();
  // Counted and marked alive after authentication but before the replay check, so a duplicate
  // still refreshes liveness.
  count_received(route);
  last_receive_us_.store(clock_->wall_us());

  if (header.flags & proto::FLAG_PROBE) {
    if (decoded->payload.size() >= 16) {
      // Probe replies are matched by the 64-bit value at payload offset 8; shorter replies are
      // dropped without matching.
      record_probe_reply(windows_[route_index(route)], base::load_be64(decoded->payload.data() + 8), clock_->now());
    }
    return std::nullopt;
  }

  std::lock_guard lock(receive_mutex_);
  // operator[] creates a state on the first packet of a session; only ids with a known key reach
  // this line.
  auto& state = receive_states_[sid];
  const auto verdict = state.window.check(header.seq, header.timestamp_us, now_us);
  if (verdict != proto::ReplayVerdict::Fresh) {
    log()->debug("Discarded {} incoming response packet seq={}", verdict_text(verdict), header.seq);
    return std::nullopt;
  }
  // A rebuilt packet must pass the same replay window, using the timestamp of the packet that
  // completed it.
  const auto take_rebuilt = [&](const proto::FecRebuilt& r) -> std::optional<ReceivedDatagram> {
    if (state.window.check(r.seq, header.timestamp_us, now_us) != proto::ReplayVerdict::Fresh) return std::nullopt;
    log()->debug("Rebuilt lost response packet seq={} from parity", r.seq);
    rebuilt_.fetch_add(1);
    return ReceivedDatagram{{r.payload.begin(), r.payload.end()}, proto::target_of6(r.target6)};
  };
  if (header.flags & proto::FLAG_PARITY) {
    // A parity packet carries no payload of its own: only a rebuilt packet, if any, is returned.
    if (auto rebuilt = state.decoder.on_parity(decoded->payload)) return take_rebuilt(*rebuilt);
    return std::nullopt;
  }
  // When a data packet completes a group, the rebuilt packet is queued and the data packet itself
  // is returned now.
  if (auto rebuilt = state.decoder.on_data(header.seq, proto::target6_of(header.target), decoded->payload)) {
    if (auto r = take_rebuilt(*rebuilt)) {
      std::lock_guard queue(rebuilt_mutex_);
      rebuilt_queue_.push_back(std::move(*r));
    }
  }
  return ReceivedDatagram{{decoded->payload.begin(), decoded->payload.end()}, header.target};
}

// Drains the rebuilt queue first, then reads one datagram from the sockets; it returns nothing
// only after a pass in which neither socket had data.
tl::expected<std::optional<ReceivedDatagram>, ClientError> MultipathClient::try_recv_deduplicated() {
  for (;;) {
    {
      std::lock_guard queue(rebuilt_mutex_);
      if (!rebuilt_queue_.empty()) {
        auto out = std::move(rebuilt_queue_.front());
        rebuilt_queue_.pop_front();
        return out;
      }
    }
    // Neither socket may starve the other: the one read first alternates at random.
    fairness_ = fairness_ * 1664525u + 1013904223u;
    const RouteId first = (fairness_ >> 16) & 1 ? RouteId::B : RouteId::A;
    bool read_any = false;
    for (const RouteId route : {first, other_route(first)}) {
      auto& buffer = receive_buffers_[route_index(route)];
      const auto n = ::recv(fds_[route_index(route)], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        // A refusal is an ICMP error about an earlier datagram to a relay that is not up.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNRESET ||
            errno == ECONNREFUSED) {
          // These errors mean no usable datagram on this socket now, so the other socket is tried.
          continue;
        }
        return tl::unexpected(ClientError::from_io(std::error_code(errno, std::system_category())));
      }
      read_any = true;
      if (auto got = accept_datagram(route, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
        return std::move(*got);
      }
      break;  // back to the rebuilt queue before reading on
    }
    if (!read_any) return std::nullopt;
  }
}

// Loops between a non-blocking drain and a readiness wait on both sockets, returning at the first
// datagram or error.
asio::awaitable<tl::expected<ReceivedDatagram, ClientError>> MultipathClient::recv_deduplicated() {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto got = try_recv_deduplicated();
    if (!got) co_return tl::unexpected(got.error());
    if (*got) co_return std::move(**got);
    // Waiting for readiness consumes nothing, so the wait that loses the race loses no datagram.
    co_await (socket(RouteId::A).async_wait(asio::socket_base::wait_read, use_tuple) ||
              socket(RouteId::B).async_wait(asio::socket_base::wait_read, use_tuple));
  }
}

// Each field is read separately, so the snapshot is not consistent as a whole.
MultipathStats MultipathClient::stats() const {
  const auto now = clock_->now();
  const auto a = route_statistics(windows_[0], now);
  const auto b = route_statistics(windows_[1], now);
  MultipathStats s;
  s.route_a = route_addresses_[0];
  s.route_b = route_addresses_[1];
  s.rtt_a_us = a.smoothed_rtt_us;
  s.rtt_b_us = b.smoothed_rtt_us;
  s.jitter_a_us = a.jitter_us;
  s.jitter_b_us = b.jitter_us;
  s.received_a = received(RouteId::A);
  s.received_b = received(RouteId::B);
  s.loss_a = a.loss;
  s.loss_b = b.loss;
  s.down_a = a.down;
  s.down_b = b.down;
  s.egress_is_b = egress() == RouteId::B;
  s.primary_is_b = published_primary() == RouteId::B;
  s.duplicating = duplicating();
  s.fec = fec();
  return s;
}

void MultipathClient::update_policy() {
  const auto now = clock_->now();
  const auto a = route_statistics(windows_[0], now);
  const auto b = route_statistics(windows_[1], now);
  const auto decision = policy_.update(a, b, now);
  publish_policy(decision.primary, decision.duplicating, decision.fec);
}

// Collects idle ids and wipes their keys under the table lock, then removes their key entries and
// receive states under their own locks. A session idle exactly `idle` is pruned, and the count
// pruned is returned.
std::size_t MultipathClient::prune_secondary_sessions(std::chrono::nanoseconds idle) {
  const auto now = clock_->now();
  std::vector<std::uint32_t> pruned;
  {
    std::lock_guard table(secondary_mutex_);
    for (auto it = secondaries_.begin(); it != secondaries_.end();) {
      if (now - it->second.last_used >= idle) {
        log()->debug("Pruning idle secondary session {} for target {}", it->second.id, it->second.target);
        pruned.push_back(it->second.id);
        sodium_memzero(it->second.key.data(), it->second.key.size());
        it = secondaries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Nothing pruned: the key and receive locks are never taken.
  if (pruned.empty()) return 0;
  {
    std::unique_lock keys(secondary_keys_mutex_);
    for (const auto id : pruned) secondary_keys_.erase(id);
  }
  {
    std::lock_guard lock(receive_mutex_);
    for (const auto id : pruned) receive_states_.erase(id);
  }
  log()->info("Pruned {} idle secondary session(s) from client memory", pruned.size());
  return pruned.size();
}

std::size_t MultipathClient::secondary_session_count() const {
  std::lock_guard table(secondary_mutex_);
  return secondaries_.size();
}

std::optional<std::uint32_t> MultipathClient::secondary_id_for(const SocketAddress& target) const {
  std::lock_guard table(secondary_mutex_);
  auto it = secondaries_.find(target);
  if (it == secondaries_.end()) return std::nullopt;
  return it->second.id;
}

std::optional<SocketAddress> MultipathClient::primary_target() const {
  std::lock_guard table(secondary_mutex_);
  return primary_target_;
}

// Counts receive states for the main session and any secondary sessions that have received
// packets.
std::size_t MultipathClient::receive_state_count() const {
  std::lock_guard lock(receive_mutex_);
  return receive_states_.size();
}

}  // namespace kestrune::client
