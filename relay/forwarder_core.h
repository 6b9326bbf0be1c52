#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/log_limiter.h"
#include "base/socket_address.h"
#include "proto/fec.h"
#include "proto/packet.h"
#include "relay/handshake_gate.h"
#include "relay/metrics.h"
#include "relay/session_table.h"

namespace kestrune::relay {

// Sessions of all kinds together. A session costs a socket and, with parity at full size, up
// to about 360 KiB of decoder store (256 packets of 1300 bytes and 16 queued blocks); 2048 of
// those stay within the memory of a 1 GiB machine, and a game player needs one session per
// relay plus one per extra game server.
inline constexpr std::size_t kDefaultMaxSessions = 2048;

struct ForwarderLimits {
  std::size_t max_sessions = kDefaultMaxSessions;
  // A client handshakes once per relay at start and again only after silence; many players
  // behind one address still stay far below this.
  TokenRate handshakes_per_source{10, 20};
  // About a tenth of one core at the cost of a handshake on a small machine.
  TokenRate handshakes_per_relay{500, 1000};
};

// Both clocks the forwarder needs: the wall clock for packet time stamps and replay checks,
// the monotonic one for idleness.
struct Now {
  std::uint64_t wall_us = 0;
  SteadyTime mono{};
  static Now current();
};

enum class SendKind : std::uint8_t {
  ToClient,         // a packet on a direct route; a failure is logged as a client send failure
  ToPeer,           // a relay-to-relay packet; a failure is logged as a peer send failure
  ToCarriedClient,  // the payload of a relay-to-relay packet for its client; failures are not logged
  ToGame,           // a carried game datagram, sent from the session's outbound socket; failures ignored
};

struct Send {
  SendKind kind = SendKind::ToClient;
  SocketAddress to;
  std::span<const std::uint8_t> bytes;  // into the input datagram or into the caller's actions
};

// What one datagram on the client socket asks the driver to send. Reused across datagrams so
// the steady path allocates nothing.
struct DatagramActions {
  static constexpr std::size_t kMaxSends = 2;
  std::array<Send, kMaxSends> sends{};
  std::size_t send_count = 0;
  // Game sends leave from this session's outbound socket: `outbound` when the session had one,
  // otherwise `needs_outbound` asks the driver to make one and attach it.
  std::uint32_t session_id = 0;
  bool needs_outbound = false;
  std::shared_ptr<OutboundLink> outbound;
  // At most one packet per datagram is written by the core (an answer, a wrapped packet or a
  // rebuilt payload); its bytes live here.
  alignas(64) std::array<std::uint8_t, proto::kMaxPeerPacketLen> buffer{};

  std::span<const Send> view() const noexcept { return {sends.data(), send_count}; }
  void reset() noexcept {
    send_count = 0;
    session_id = 0;
    needs_outbound = false;
    outbound.reset();
  }
  void add(const Send& s) noexcept { sends[send_count++] = s; }
};

// What one game datagram turns into: a data packet and possibly a parity packet, each to be
// sent on every route of the session, oldest first.
struct ReturnActions {
  RouteList routes;
  proto::Key key{};  // the packets' key, kept for tagging them later in a batch
  std::span<const std::uint8_t> data_packet;    // empty when the datagram was too large to carry
  std::span<const std::uint8_t> parity_packet;  // empty unless the datagram completed a group
  alignas(64) std::array<std::uint8_t, proto::kMaxPacketLen> data_buffer{};
  alignas(64) std::array<std::uint8_t, proto::kMaxPacketLen> parity_buffer{};
  std::array<std::uint8_t, proto::kFecMaxParityBlockLen> parity_block{};
};

// A client datagram's tag computed ahead with the rest of its receive batch, and the key it was
// computed under. Used only while the session still has that key when the datagram's turn
// comes: an earlier datagram of the batch (a handshake, a secondary open) may have changed it.
struct PrecomputedTag {
  bool valid = false;
  proto::Key key{};
  proto::Tag tag{};
};

struct ForwarderKeys {
  proto::Key static_secret{};
  proto::Key unknown_session_key{};
  std::optional<SocketAddress> peer;
};

enum class TargetVerdict : std::uint8_t { Use, DestinationMismatch, NoTarget, NotPublic };

struct TargetDecision {
  TargetVerdict verdict = TargetVerdict::NoTarget;
  SocketAddress address;                // the address to use (Use), or the bound target (DestinationMismatch)
  std::optional<SocketAddress> target;  // the packet's own target
};

// Public-address rule for game servers: loopback, private, shared, link-local, multicast and
// reserved ranges, port 0 and anything not IPv4 are refused.
bool is_public_target(const SocketAddress& target) noexcept;

// Which game server a packet of `session` may go to; binds the session at its first target.
TargetDecision resolve_target(Session& session, const std::optional<SocketAddress>& target);

// The decisions of the forwarder, without sockets: datagrams, routes and clocks in, sends out.
// Safe to call from several threads; all state is in the shared session table.
class ForwarderCore {
 public:
  ForwarderCore(std::shared_ptr<SessionTable> table, const ForwarderKeys& keys, std::chrono::nanoseconds idle_timeout,
                const ForwarderLimits& limits = {});
  virtual ~ForwarderCore() = default;
  ForwarderCore(const ForwarderCore&) = delete;
  ForwarderCore& operator=(const ForwarderCore&) = delete;

  // A direct datagram that would cost a key agreement if it got that far; the driver sends
  // what earlier datagrams produced before it handles one, so forwarding never waits on it.
  static bool is_handshake_datagram(std::span<const std::uint8_t> datagram) noexcept;

  // One datagram from the client socket: relay-to-relay, marked for the peer, or a client packet.
  // `pre`: the datagram's tag from precompute_tags, if any. Virtual for the drivers' tests only.
  virtual void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source, Now now,
                       DatagramActions& out, const PrecomputedTag* pre = nullptr);
  void handle_client_packet(std::span<const std::uint8_t> datagram, const Route& route, Now now, DatagramActions& out,
                            const PrecomputedTag* pre = nullptr);

  // Tags of the direct data packets of a receive batch, all computed in one go under the keys
  // their sessions have now (one lock for the whole batch, none while hashing). Datagrams of
  // other kinds, or that fail the checks before the tag, get an invalid entry.
  void precompute_tags(std::span<const std::span<const std::uint8_t>> datagrams, std::span<PrecomputedTag> out);

  struct Attached {
    std::shared_ptr<OutboundLink> link;  // the session's link afterwards; null when the session is gone
    bool installed = false;              // the offered link is now the session's (start its task)
  };
  Attached attach_outbound(std::uint32_t session_id, std::shared_ptr<OutboundLink> link);

  // One datagram that arrived on a session's outbound socket. False when the session is gone,
  // which ends its outbound task.
  bool on_game_datagram(std::uint32_t session_id, std::span<const std::uint8_t> datagram, const SocketAddress& source,
                        Now now, ReturnActions& out);
  // The same, but the packets are left without their tags until tag_returns: a batch of game
  // datagrams is decided one by one and then tagged in one go. Only datagrams from the address
  // of the session's game server are carried (as an address-restricted NAT would); the rest
  // are dropped without a trace and do not keep the session alive.
  virtual bool on_game_datagram_untagged(std::uint32_t session_id, std::span<const std::uint8_t> datagram,
                                 const SocketAddress& source, Now now, ReturnActions& out);
  static void tag_returns(std::span<ReturnActions> batch) noexcept;

  // The datagram that carries `packet` on `route`: the packet itself to a direct client, or a
  // relay-to-relay packet written into `wrap_buffer` for a route through a peer. Nothing when
  // wrapping fails.
  std::optional<Send> send_on_route(const Route& route, std::span<const std::uint8_t> packet,
                                    std::span<std::uint8_t> wrap_buffer) const;

  // Removes sessions idle for longer than the idle timeout; returns their ids.
  std::vector<std::uint32_t> sweep(SteadyTime now);

  SessionTable& table() noexcept { return *table_; }
  const ForwarderLimits& limits() const noexcept { return limits_; }
  const std::optional<SocketAddress>& peer() const noexcept { return keys_.peer; }
  const proto::Key& peer_link_key() const noexcept { return peer_link_key_; }
  const RelayCounters& counters() const noexcept { return counters_; }

 private:
  void handle_handshake(std::span<const std::uint8_t> datagram, const Route& route, Now now, DatagramActions& out);
  void handle_data(std::span<const std::uint8_t> datagram, const Route& route, Now now, DatagramActions& out,
                   const PrecomputedTag* pre);
  void handle_peer_packet(std::span<const std::uint8_t> datagram, const SocketAddress& source, Now now,
                          DatagramActions& out);
  void handle_marked(std::span<const std::uint8_t> datagram, const SocketAddress& source, DatagramActions& out);
  // Adds `packet` (not in out.buffer) as a send on `route`, copying or wrapping it into out.buffer.
  void emit_on_route(const Route& route, std::span<const std::uint8_t> packet, DatagramActions& out) const;

  // Whether a new session may be added to `m` now; logs the refusal (rate-limited) when not.
  bool room_for_session(const SessionTable::Map& m) const noexcept { return m.size() < limits_.max_sessions; }
  void log_session_cap(std::uint32_t id);
  // Why answer_handshake refused `datagram`, for the counters.
  HandshakeRefusal refusal_of(const proto::HandshakeError& e, std::span<const std::uint8_t> datagram) const;
  // Keeps the session gauges in step with a session leaving the table.
  void count_removed(const Session& s) noexcept;

  std::shared_ptr<SessionTable> table_;
  ForwarderKeys keys_;
  proto::Key peer_link_key_{};
  std::chrono::nanoseconds idle_timeout_;
  ForwarderLimits limits_;
  HandshakeGate handshake_gate_;
  mutable RelayCounters counters_;

  // Lines any sender can trigger, each kind bounded on its own.
  struct Limiters {
    base::LogLimiter rejected_handshake{"rejected handshakes"};
    base::LogLimiter handshake_rate{"handshakes over the rate limit"};
    base::LogLimiter rejected_packet{"rejected packets"};
    base::LogLimiter rejected_peer{"rejected relay-to-relay packets"};
    base::LogLimiter stale{"stale packets"};
    base::LogLimiter target{"rejected targets"};
    base::LogLimiter session_cap{"sessions refused at the cap"};
    base::LogLimiter secondary{"refused secondary opens"};
  };
  mutable Limiters limit_log_;
};

}  // namespace kestrune::relay
