/*
 * Decides what every datagram means and records the sends it calls for in an action record; the
 * caller performs the sends. handle_datagram dispatches on the first two bytes: "PE" packets come
 * from the peer relay and are authenticated and unwrapped, "PF" packets are wrapped for the
 * configured peer, and anything else is a client packet. A client packet is either a handshake,
 * which is answered and cached, or data, which is authenticated, replay-checked, FEC-rebuilt and
 * forwarded to the target bound to its session. Game replies become untagged client packets, with
 * optional parity, that tag_returns tags in bulk. Shared state is reached only inside
 * table_->locked; logging and freeing are deferred until the lock is released.
 */
#include "relay/forwarder_core.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "proto/handshake.h"
#include "proto/x25519.h"
#include "relay/logs.h"

namespace kestrune::relay {
namespace {

using proto::ReplayVerdict;
using Map = SessionTable::Map;


// Writes the warning for a refused verdict; Use writes nothing.
void write_target_decision(spdlog::logger& log, std::uint32_t id, const TargetDecision& d) {
  switch (d.verdict) {
    case TargetVerdict::Use:
      break;
    case TargetVerdict::DestinationMismatch:
      log.warn("Rejected packet for session {}: destination mismatch (packet target={}, bound={})", id, *d.target,
               d.address);
      break;
    case TargetVerdict::NoTarget:
      log.warn("Rejected packet for session {}: no target specified", id);
      break;
    case TargetVerdict::NotPublic:
      log.warn("Rejected packet for session {}: target {} is private/internal IP (not allowed)", id, *d.target);
      log.warn("Rejected packet for session {}: target {} rejected by allowlist policy", id, *d.target);
      break;
  }
}

// Same address, any port.
bool same_host(const SocketAddress& a, const SocketAddress& b) noexcept {
  // Ports are not compared, so a game server answering from a different port still passes. IPv4
  // compares the first four address bytes, and other families compare the whole array.
  return a.family == b.family && (a.is_v4() ? std::equal(a.addr.begin(), a.addr.begin() + 4, b.addr.begin())
                                            : a.addr == b.addr);
}

bool starts_with(std::span<const std::uint8_t> d, std::uint8_t a, std::uint8_t b) noexcept {
  return d.size() >= 2 && d[0] == a && d[1] == b;
}

// A peer packet must be at least a full peer header long.
bool is_peer_packet(std::span<const std::uint8_t> d) noexcept {
  return d.size() >= proto::kPeerHeaderLen && starts_with(d, 'P', 'E');
}
// The third byte ensures that at least one byte follows the "PF" mark.
bool is_marked(std::span<const std::uint8_t> d) noexcept { return d.size() >= 3 && starts_with(d, 'P', 'F'); }
// A client packet of at least 48 bytes that asks for a handshake.
bool is_handshake(std::span<const std::uint8_t> d) noexcept {
  // Reads the big-endian flags in bytes 2 and 3; both callers first check that the datagram is at
  // least kHeaderLen long.
  return starts_with(d, 'K', 'S') && (base::load_be16(d.data() + 2) & proto::FLAG_HANDSHAKE_INIT) != 0;
}

// Only refused verdicts are written, and only through the limiter.
void log_target_decision(std::uint32_t id, const TargetDecision& d, base::LogLimiter& limiter) {
  if (d.verdict == TargetVerdict::Use) return;
  auto& log = forwarder_log();
  limiter.run(log, spdlog::level::warn, [&] { write_target_decision(log, id, d); });
}

}  // namespace

// Pairs the wall clock (microseconds, used for timestamps and the replay window) with the
// monotonic clock (used for activity and admission).
Now Now::current() { return {base::wall_clock_us(), std::chrono::steady_clock::now()}; }

bool RouteList::contains(const Route& r) const noexcept {
  const auto v = view();
  return std::find(v.begin(), v.end(), r) != v.end();
}

// Keeps up to kMaxRoutes distinct routes in arrival order. A known route stays where it is; a new
// one arriving when the list is full pushes out the oldest, so with four routes A, B, C, D,
// touching E leaves B, C, D, E.
void RouteList::touch(const Route& r) noexcept {
  if (contains(r)) return;
  if (count_ == kMaxRoutes) {
    std::move(routes_.begin() + 1, routes_.end(), routes_.begin());
    --count_;
  }
  routes_[count_++] = r;
}

bool is_public_target(const SocketAddress& t) noexcept {
  if (!t.is_v4() || t.port == 0) return false;
  const std::uint8_t a = t.addr[0];
  const std::uint8_t b = t.addr[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

// The first public target a session names becomes its bound target. Later packets may omit the
// target, which means the bound one, or repeat it; naming any other target is a mismatch. The
// public check runs only before binding.
TargetDecision resolve_target(Session& s, const std::optional<SocketAddress>& target) {
  if (s.bound_target) {
    if (!target || *target == *s.bound_target) return {TargetVerdict::Use, *s.bound_target, target};
    return {TargetVerdict::DestinationMismatch, *s.bound_target, target};
  }
  if (!target) return {TargetVerdict::NoTarget, {}, target};
  if (!is_public_target(*target)) return {TargetVerdict::NotPublic, {}, target};
  s.bound_target = *target;
  return {TargetVerdict::Use, *target, target};
}

// The peer link key is derived from the static secret; the handshake gate takes the per-source and
// per-relay admission limits.
ForwarderCore::ForwarderCore(std::shared_ptr<SessionTable> table, const ForwarderKeys& keys,
                             std::chrono::nanoseconds idle_timeout, const ForwarderLimits& limits)
    : table_(std::move(table)),
      keys_(keys),
      peer_link_key_(proto::derive_peer_link_key(keys.static_secret)),
      idle_timeout_(idle_timeout),
      limits_(limits),
      handshake_gate_(limits.handshakes_per_source, limits.handshakes_per_relay) {}

// Applies the same tests as the dispatch, so the receive loop knows ahead of time which datagram
// will cost a key agreement.
bool ForwarderCore::is_handshake_datagram(std::span<const std::uint8_t> d) noexcept {
  return !is_peer_packet(d) && !is_marked(d) && d.size() >= proto::kHeaderLen && is_handshake(d);
}

void ForwarderCore::log_session_cap(std::uint32_t id) {
  limit_log_.session_cap.warn(forwarder_log(), "Refused new session {}: the relay holds its maximum of {} sessions", id,
                              limits_.max_sessions);
}

// Only authentication failures are split further: the agreement is repeated with the client's
// public key, read from the 32 bytes after the header, and an all-zero result marks a low-order
// key. Every other error counts as Malformed.
HandshakeRefusal ForwarderCore::refusal_of(const proto::HandshakeError& e, std::span<const std::uint8_t> datagram) const {
  if (e.kind != proto::HandshakeError::Kind::AuthenticationFailed) return HandshakeRefusal::Malformed;
  // The answer does not say whether the key or the tag failed; the agreement is repeated only
  // for refused handshakes, which the admission budget already bounds.
  const std::span<const std::uint8_t, 32> client_public(datagram.data() + proto::kHeaderLen, 32);
  return proto::x25519_is_zero(proto::x25519(keys_.static_secret, client_public)) ? HandshakeRefusal::LowOrderKey
                                                                                   : HandshakeRefusal::BadTag;
}

// A session with primary set is a secondary. The first argument of sessions_changed counts primary
// sessions and the second counts secondaries.
void ForwarderCore::count_removed(const Session& s) noexcept {
  if (s.primary) {
    counters_.sessions_changed(0, -1);
  } else {
    counters_.sessions_changed(-1, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch and the peer link

void ForwarderCore::handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source, Now now,
                                    DatagramActions& out, const PrecomputedTag* pre) {
  // Cleared first, so no send or link from an earlier datagram carries over.
  out.reset();
  if (is_peer_packet(datagram)) {
    handle_peer_packet(datagram, source, now, out);
  } else if (is_marked(datagram)) {
    handle_marked(datagram, source, out);
  } else {
    handle_client_packet(datagram, Route{source, std::nullopt}, now, out, pre);
  }
}

// Three passes over the batch: decide which datagrams take the direct data path, look up all their
// keys under one lock, then hash outside the lock. An unknown id gets unknown_session_key, so its
// tag fails just as decode_packet would. handle_data uses a tag only if the key it was computed
// under is still the session's key.
void ForwarderCore::precompute_tags(std::span<const std::span<const std::uint8_t>> datagrams,
                                    std::span<PrecomputedTag> out) {
  // The same dispatch as handle_datagram: only what reaches the data path directly.
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto d = datagrams[i];
    out[i].valid = !is_peer_packet(d) && !is_marked(d) && d.size() >= proto::kHeaderLen && !is_handshake(d) &&
                   !proto::packet_framing_error(d);
  }
  table_->locked([&](Map& m) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (!out[i].valid) continue;
      const auto it = m.find(proto::peek_session_id(datagrams[i]));
      out[i].key = it == m.end() ? keys_.unknown_session_key : it->second.key;
    }
  });
  // Jobs are hashed in groups of 32; the last call takes whatever is left, possibly nothing.
  constexpr std::size_t kSlice = 32;
  std::array<proto::TagJob, kSlice> jobs;
  std::size_t n = 0;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (!out[i].valid) continue;
    jobs[n++] = proto::packet_tag_job(out[i].key, datagrams[i], out[i].tag.data());
    if (n == kSlice) {
      proto::blake3_keyed_hash_16_many(jobs);
      n = 0;
    }
  }
  proto::blake3_keyed_hash_16_many(std::span(jobs).first(n));
}

void ForwarderCore::handle_peer_packet(std::span<const std::uint8_t> datagram, const SocketAddress& source, Now now,
                                       DatagramActions& out) {
  // The kind, the client address and the payload come out of this authenticated decode.
  const auto decoded = proto::decode_peer_packet(peer_link_key_, datagram);
  if (!decoded) {
    counters_.dropped(Drop::Authentication);
    limit_log_.rejected_peer.warn(peer_log(), "Rejected relay-to-relay packet from {}: {}", source, decoded.error());
    return;
  }
  counters_.carried(Direction::PeerIn, datagram.size());
  // A packet without a client address is counted as carried and then ignored.
  if (!decoded->client) return;
  if (decoded->kind == proto::PEER_KIND_TO_EGRESS) {
    // The route records the peer that carried the packet, so the replies to this client go back
    // wrapped through that same peer.
    handle_client_packet(decoded->payload, Route{*decoded->client, source}, now, out);
  } else {
    // The peer has carried back a reply for one of our clients; it is sent to that client
    // directly, as it is.
    out.add({SendKind::ToCarriedClient, *decoded->client, decoded->payload});
  }
}

void ForwarderCore::handle_marked(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                  DatagramActions& out) {
  if (!keys_.peer) {
    peer_log().debug("Dropped a packet marked for a peer relay: none configured");
    return;
  }
  // The "PF" mark is stripped, and the sender's address travels inside the wrap so that the egress
  // relay knows which client to answer.
  const auto n = proto::encode_peer_packet(peer_link_key_, proto::PEER_KIND_TO_EGRESS, source, datagram.subspan(2),
                                           out.buffer);
  if (!n) {
    peer_log().debug("could not wrap packet for peer {}: {}", *keys_.peer, n.error());
    return;
  }
  counters_.carried(Direction::PeerOut, *n);
  out.add({SendKind::ToPeer, *keys_.peer, std::span<const std::uint8_t>(out.buffer.data(), *n)});
}

std::optional<Send> ForwarderCore::send_on_route(const Route& route, std::span<const std::uint8_t> packet,
                                                 std::span<std::uint8_t> wrap_buffer) const {
  // A direct send points at packet itself, with no copy, so the caller must keep that memory alive
  // until the send.
  if (!route.via_peer) return Send{SendKind::ToClient, route.client, packet};
  const auto n = proto::encode_peer_packet(peer_link_key_, proto::PEER_KIND_TO_CLIENT, route.client, packet, wrap_buffer);
  if (!n) {
    peer_log().debug("could not wrap packet for peer {}: {}", *route.via_peer, n.error());
    return std::nullopt;
  }
  counters_.carried(Direction::PeerOut, *n);
  return Send{SendKind::ToPeer, *route.via_peer, wrap_buffer.first(*n)};
}

void ForwarderCore::emit_on_route(const Route& route, std::span<const std::uint8_t> packet,
                                  DatagramActions& out) const {
  if (!route.via_peer) {
    // The copy is needed because callers pass local arrays, such as a handshake response or a
    // probe answer, that die when the caller returns.
    std::memcpy(out.buffer.data(), packet.data(), packet.size());
    out.add({SendKind::ToClient, route.client, std::span<const std::uint8_t>(out.buffer.data(), packet.size())});
    return;
  }
  if (auto s = send_on_route(route, packet, out.buffer)) out.add(*s);
}

// ---------------------------------------------------------------------------------------------
// Client packets

void ForwarderCore::handle_client_packet(std::span<const std::uint8_t> datagram, const Route& route, Now now,
                                         DatagramActions& out, const PrecomputedTag* pre) {
  // Datagrams shorter than a header are dropped without a counter or a log line.
  if (datagram.size() < proto::kHeaderLen) return;
  if (is_handshake(datagram)) {
    handle_handshake(datagram, route, now, out);
  } else {
    handle_data(datagram, route, now, out, pre);
  }
}

// Two separate locks around the key agreement, which runs unlocked. The first lock checks the
// cache and the capacity; the second stores the session and checks capacity again, because other
// workers may fill the table in between.
void ForwarderCore::handle_handshake(std::span<const std::uint8_t> datagram, const Route& route, Now now,
                                     DatagramActions& out) {
  const std::uint32_t id = proto::peek_session_id(datagram);
  std::array<std::uint8_t, proto::kHandshakeLen> response{};

  // A client that lost our answer repeats the same datagram; it gets the same answer without
  // another key agreement, so a retry cannot change the key under packets already in flight.
  enum class Seen : std::uint8_t { New, Known, Repeated, Full };
  const Seen seen = table_->locked([&](Map& m) {
    const auto it = m.find(id);
    // Only a new id needs room; an id already in the table can handshake again when the table is
    // full.
    if (it == m.end()) return room_for_session(m) ? Seen::New : Seen::Full;
    if (!it->second.cached_handshake) return Seen::Known;
    const auto& cached = *it->second.cached_handshake;
    if (!std::equal(cached.init.begin(), cached.init.end(), datagram.begin(), datagram.end())) return Seen::Known;
    response = cached.response;
    return Seen::Repeated;
  });
  if (seen == Seen::Repeated) {
    counters_.handshake_answered();
    emit_on_route(route, response, out);
    return;
  }
  // Refused before the key agreement, which is what a flood is after.
  if (seen == Seen::Full) {
    counters_.refused(HandshakeRefusal::SessionCap);
    log_session_cap(id);
    return;
  }
  // The gate is consulted only after the cache and capacity checks, so repeated handshakes and a
  // full relay spend none of the admission budget.
  if (const auto v = handshake_gate_.admit(route.client, now.mono); v != HandshakeGate::Verdict::Admitted) {
    counters_.refused(HandshakeRefusal::RateLimited);
    limit_log_.handshake_rate.warn(forwarder_log(), "Dropped HandshakeInit from {}: {} handshake rate exceeded",
                                   route.client, v == HandshakeGate::Verdict::SourceOverLimit ? "per-source" : "relay");
    return;
  }

  // The costly step, run without the lock held.
  const auto answer = proto::answer_handshake(keys_.static_secret, datagram, response, now.wall_us);
  if (!answer) {
    counters_.refused(refusal_of(answer.error(), datagram));
    limit_log_.rejected_handshake.warn(forwarder_log(), "Rejected invalid HandshakeInit from {}: {}", route.client,
                                       answer.error());
    return;
  }

  auto cached = std::make_unique<CachedHandshake>();
  cached->init.assign(datagram.begin(), datagram.end());
  cached->response = response;
  bool created = false;
  const bool stored = table_->locked([&](Map& m) {
    auto it = m.find(id);
    if (it == m.end()) {
      if (!room_for_session(m)) return false;
      // The session is constructed from its id and the current monotonic time.
      it = m.try_emplace(id, id, now.mono).first;
      created = true;
      counters_.sessions_changed(1, 0);
    } else if (it->second.primary) {
      // A secondary that completes its own handshake becomes a primary: one more primary and one
      // fewer secondary.
      counters_.sessions_changed(1, -1);
    }
    Session& s = it->second;
    s.key = answer->session_key;
    // Whoever completed a handshake owns the id now; a former primary cannot re-key it.
    s.primary.reset();
    std::swap(s.cached_handshake, cached);  // the old copy is freed after the lock
    s.touch(route, now.mono);
    return true;
  });
  // Fails only when the id disappeared and the table filled up between the two locks.
  if (!stored) {
    counters_.refused(HandshakeRefusal::SessionCap);
    log_session_cap(id);
    return;
  }
  if (created) forwarder_log().info("Noise IK handshake: new session established id={}", id);

  counters_.handshake_answered();
  emit_on_route(route, response, out);
  if (route.via_peer) {
    forwarder_log().info("Completed Noise IK handshake for session {} with client {} (carried by peer relay {})", id,
                         route.client, *route.via_peer);
  } else {
    forwarder_log().info("Completed Noise IK handshake for session {} with client {}", id, route.client);
  }
}

void ForwarderCore::handle_data(std::span<const std::uint8_t> datagram, const Route& route, Now now,
                                DatagramActions& out, const PrecomputedTag* pre) {
  // The first lock only fetches the key, so the authentication runs unlocked. An unknown id is
  // decoded with unknown_session_key, fails, and is counted as NoSession.
  const std::uint32_t id = proto::peek_session_id(datagram);
  bool known = false;
  const proto::Key key = table_->locked([&](Map& m) {
    const auto it = m.find(id);
    known = it != m.end();
    return known ? it->second.key : keys_.unknown_session_key;
  });

  // A tag computed ahead counts only under the key the session has now.
  const auto decoded = pre != nullptr && pre->valid && pre->key == key ? proto::decode_packet_with_tag(pre->tag, datagram)
                                                                       : proto::decode_packet(key, datagram);
  if (!decoded) {
    counters_.dropped(known ? Drop::Authentication : Drop::NoSession);
    limit_log_.rejected_packet.warn(forwarder_log(), "Rejected invalid or unauthenticated packet for session {} from {}: {}",
                                    id, route.client, decoded.error());
    return;
  }
  const auto& h = decoded->header;
  const auto payload = decoded->payload;
  const bool probe = (h.flags & proto::FLAG_PROBE) != 0;
  const bool secondary = (h.flags & proto::FLAG_SECONDARY_OPEN) != 0;

  // Everything below that wants a log line or frees memory records it here and acts on it after
  // the lock is released.
  struct {
    bool full = false;
    std::optional<std::uint32_t> secondary_refused;
    bool recreated = false;
    bool secondary_created = false;
    std::uint32_t secondary_id = 0;
    std::optional<std::uint32_t> evicted_id;
    std::optional<Map::node_type> evicted;
    // The carried packet's target decision, then the rebuilt packet's (with its number).
    std::array<TargetDecision, 2> decisions{};
    std::array<std::optional<std::uint64_t>, 2> rebuilt_seq{};
    std::size_t decision_count = 0;
    bool probe_answer = false;
    std::uint64_t answer_seq = 0;
    proto::Key answer_key{};
  } later;
  ReplayVerdict verdict = ReplayVerdict::Fresh;

  const bool present = table_->locked([&](Map& m) {
    auto it = m.find(id);
    if (it == m.end()) {
      if (!room_for_session(m)) {
        later.full = true;
        return false;
      }
      // Expired between the key choice and now: the packet was genuine, so keep serving it.
      it = m.try_emplace(id, id, now.mono).first;
      it->second.key = keys_.unknown_session_key;
      later.recreated = true;
      counters_.sessions_changed(1, 0);
    }
    Session& s = it->second;
    s.touch(route, now.mono);
    // Returns Fresh, Duplicate or Stale. Probes and secondary opens act on anything but Stale, so
    // a duplicate still gets its answer; data moves only when Fresh.
    verdict = s.replay_window.check(h.seq, h.timestamp_us, now.wall_us);

    if (probe && verdict != ReplayVerdict::Stale) {
      // Bit 0 of the probe's first payload byte switches return-path parity on or off for this
      // session.
      s.return_fec = !payload.empty() && (payload[0] & 0x01) != 0;
      later.probe_answer = true;
      // The answer's number comes from the same counter as game returns, under the lock, so the
      // two can never share a number.
      later.answer_seq = s.next_seq++;
      later.answer_key = s.key;
    }

    if (secondary && verdict != ReplayVerdict::Stale && payload.size() >= 4) {
      // The secondary id is the first four payload bytes, read big-endian.
      const std::uint32_t id2 = base::load_be32(payload.data());
      const auto existing = id2 == id ? m.end() : m.find(id2);
      if (id2 == id) {
        // Naming itself changes nothing.
      } else if (existing != m.end() && existing->second.primary != id) {
        // A live session that is not our own secondary belongs to another client: re-keying
        // it would hand its traffic to us.
        later.secondary_refused = id2;
      } else if (existing == m.end() && !room_for_session(m)) {
        later.full = true;
        later.secondary_id = id2;
      } else {
        if (!s.secondary_ids) s.secondary_ids = std::make_unique<SecondaryIds>();
        auto& ids = *s.secondary_ids;
        if (!ids.members.contains(id2)) {
          // Secondaries are kept first in, first out; when the set is full, adding one removes the
          // oldest.
          if (ids.members.size() >= kMaxSecondaries) {
            const std::uint32_t oldest = ids.order.front();
            ids.order.pop_front();
            ids.members.erase(oldest);
            // Only our own: after an expiry the id may have gone to another client.
            const auto old = m.find(oldest);
            if (old != m.end() && old->second.primary == id) {
              count_removed(old->second);
              // The extracted node is carried out of the lock, so destroying it, and closing its
              // outbound socket, happens after the lock is released.
              later.evicted = m.extract(old);
            }
            later.evicted_id = oldest;
          }
          ids.members.insert(id2);
          ids.order.push_back(id2);
        }
        // Derived from this session's current key, so opening the secondary again after a new
        // handshake gives it the new key.
        const proto::Key key2 = proto::derive_secondary_key(s.key, id2);
        auto [it2, inserted] = m.try_emplace(id2, id2, now.mono);
        Session& s2 = it2->second;
        if (inserted) {
          counters_.sessions_changed(0, 1);
          later.secondary_created = true;
          later.secondary_id = id2;
        }
        s2.primary = id;
        s2.key = key2;
        s2.return_fec = s.return_fec;
        // The secondary takes over every route of the session that opened it.
        for (const auto& r : s.routes.view()) s2.touch(r, now.mono);
      }
    }

    if (!probe && !secondary && verdict == ReplayVerdict::Fresh) {
      std::optional<proto::FecRebuilt> rebuilt;
      // A parity packet feeds only the decoder, which may then rebuild a lost data packet.
      if (h.flags & proto::FLAG_PARITY) {
        counters_.parity_group();
        rebuilt = s.fec_decoder.on_parity(payload);
      } else {
        // The data packet is recorded with its target before it is forwarded, so the decoder can
        // later restore that target with a rebuilt packet.
        rebuilt = s.fec_decoder.on_data(h.seq, proto::target6_of(h.target), payload);
        const auto d = resolve_target(s, h.target);
        later.decisions[later.decision_count++] = d;
        if (d.verdict == TargetVerdict::Use) {
          counters_.carried(Direction::ClientToGame, payload.size());
          out.add({SendKind::ToGame, d.address, payload});
        }
      }
      // A rebuilt packet must pass the replay window under its own number, so it is dropped if the
      // original arrives later or has already been sent.
      if (rebuilt && s.replay_window.check(rebuilt->seq, h.timestamp_us, now.wall_us) == ReplayVerdict::Fresh) {
        const auto d = resolve_target(s, proto::target_of6(rebuilt->target6));
        later.decisions[later.decision_count++] = d;
        if (d.verdict == TargetVerdict::Use) {
          // The decoder's view dies with the session, which may go before we send.
          std::memcpy(out.buffer.data(), rebuilt->payload.data(), rebuilt->payload.size());
          out.add({SendKind::ToGame, d.address, std::span<const std::uint8_t>(out.buffer.data(), rebuilt->payload.size())});
          counters_.rebuilt();
          counters_.carried(Direction::ClientToGame, rebuilt->payload.size());
          // Stored under the same index as its decision, so the log loop after the lock pairs each
          // sequence number with the decision it belongs to.
          later.rebuilt_seq[later.decision_count - 1] = rebuilt->seq;
        }
      }
      // Only when something goes to a game server: the current link is handed back, and
      // needs_outbound asks the caller to create one.
      if (out.send_count > 0) {
        out.session_id = id;
        out.outbound = s.outbound;
        out.needs_outbound = !s.outbound;
      }
    }
    return true;
  });

  auto& log = forwarder_log();
  // When present is false, the packet's own session could not be created; otherwise the secondary
  // it named could not be.
  if (later.full) log_session_cap(present ? later.secondary_id : id);
  if (!present) counters_.dropped(Drop::NoSession);
  for (std::size_t i = 0; i < later.decision_count; ++i) {
    if (later.decisions[i].verdict == TargetVerdict::NotPublic) counters_.dropped(Drop::TargetNotPublic);
  }
  if (verdict != ReplayVerdict::Fresh) counters_.dropped(Drop::Replay);
  if (later.secondary_refused) {
    limit_log_.secondary.warn(log, "Refused secondary session {} under session {}: the id belongs to another session",
                              *later.secondary_refused, id);
  }
  if (!present) return;
  if (later.recreated) log.info("New client session established: id={}, route={}", id, route);
  if (later.evicted_id) log.debug("Evicted oldest secondary session {} from session {}", *later.evicted_id, id);
  if (later.secondary_created) log.info("Secondary session {} opened under session {}", later.secondary_id, id);
  for (std::size_t i = 0; i < later.decision_count; ++i) {
    log_target_decision(id, later.decisions[i], limit_log_.target);
    if (const auto seq = later.rebuilt_seq[i]) log.debug("Rebuilt lost packet seq={} for session {} from parity", *seq, id);
  }

  if (later.probe_answer) {
    // The probe answer carries the probe's timestamp and number back, as two big-endian 8-byte
    // fields.
    std::array<std::uint8_t, 16> echo{};
    base::store_be64(echo.data(), h.timestamp_us);
    base::store_be64(echo.data() + 8, h.seq);
    std::array<std::uint8_t, proto::kHeaderLen + 16> answer{};
    if (proto::encode_packet(later.answer_key, id, later.answer_seq, now.wall_us, proto::FLAG_PROBE, std::nullopt,
                             echo, answer)) {
      emit_on_route(route, answer, out);
    }
  }

  if (verdict == ReplayVerdict::Duplicate) {
    log.debug("Duplicate packet discarded: seq={}, session={}", h.seq, id);
  } else if (verdict == ReplayVerdict::Stale) {
    limit_log_.stale.warn(log, "Stale packet discarded: seq={}, session={}", h.seq, id);
  }
}

// The first link attached wins. The result always carries the link installed in the session, which
// is not the given one when another was already there, and carries nothing when the session is
// gone.
ForwarderCore::Attached ForwarderCore::attach_outbound(std::uint32_t session_id, std::shared_ptr<OutboundLink> link) {
  Attached result;
  table_->locked([&](Map& m) {
    const auto it = m.find(session_id);
    if (it == m.end()) return;
    if (!it->second.outbound) {
      it->second.outbound = link;
      result.installed = true;
    }
    result.link = it->second.outbound;
  });
  return result;  // an unused `link` is released here, after the lock
}

// ---------------------------------------------------------------------------------------------
// Return path and expiry

bool ForwarderCore::on_game_datagram(std::uint32_t session_id, std::span<const std::uint8_t> datagram,
                                     const SocketAddress& source, Now now, ReturnActions& out) {
  // Single-datagram form of the return path, with the tag computed right away.
  const bool alive = on_game_datagram_untagged(session_id, datagram, source, now, out);
  if (alive) tag_returns(std::span(&out, 1));
  return alive;
}

// Each tag is written at kTagOffset inside the buffer that the packet's span views, so the tag
// lands in the packet that is sent. The group is flushed whenever two more jobs might not fit:
// with n = 31, the jobs are hashed before the next datagram is added.
void ForwarderCore::tag_returns(std::span<ReturnActions> batch) noexcept {
  constexpr std::size_t kSlice = 32;
  std::array<proto::TagJob, kSlice> jobs;
  std::size_t n = 0;
  for (auto& r : batch) {
    // Two packets at most per datagram: flush first when they might not fit.
    if (n + 2 > kSlice) {
      proto::blake3_keyed_hash_16_many(std::span(jobs).first(n));
      n = 0;
    }
    if (!r.data_packet.empty()) {
      jobs[n++] = proto::packet_tag_job(r.key, r.data_packet, r.data_buffer.data() + proto::kTagOffset);
    }
    if (!r.parity_packet.empty()) {
      jobs[n++] = proto::packet_tag_job(r.key, r.parity_packet, r.parity_buffer.data() + proto::kTagOffset);
    }
  }
  proto::blake3_keyed_hash_16_many(std::span(jobs).first(n));
}

// Returns false only when the session no longer exists. A reply from any host other than the bound
// target is filtered but keeps the task alive, and an oversized reply still uses up a sequence
// number.
bool ForwarderCore::on_game_datagram_untagged(std::uint32_t session_id, std::span<const std::uint8_t> datagram,
                                              const SocketAddress& source, Now now, ReturnActions& out) {
  out.data_packet = {};
  out.parity_packet = {};
  const bool carried = datagram.size() <= proto::kMaxPayloadLen;
  std::uint64_t seq = 0;
  std::uint64_t parity_seq = 0;
  std::size_t block_len = 0;
  bool filtered = false;
  proto::Key key{};
  const bool alive = table_->locked([&](Map& m) {
    const auto it = m.find(session_id);
    if (it == m.end()) return false;
    Session& s = it->second;
    // Only the game server's address may answer; anyone else spraying our ports is ignored.
    if (!s.bound_target || !same_host(*s.bound_target, source)) {
      filtered = true;
      return true;
    }
    s.last_activity = now.mono;
    seq = s.next_seq++;
    if (!carried) return true;  // the number stays used
    key = s.key;
    if (s.return_fec) {
      // Parity records the source as its target only when the source is IPv4.
      const auto target6 = proto::target6_of(source.is_v4() ? std::optional(source) : std::nullopt);
      // add returns a parity block when this datagram completes a group, and that block takes the
      // next number. With return parity turned off, the encoder is reset, so turning it on again
      // starts a fresh group.
      if (const auto block = s.fec_encoder.add(seq, target6, datagram)) {
        parity_seq = s.next_seq++;
        block_len = block->size();
        std::memcpy(out.parity_block.data(), block->data(), block_len);
      }
    } else {
      s.fec_encoder.reset();
    }
    out.routes = s.routes;
    return true;
  });
  if (!alive) {
    counters_.dropped(Drop::NoSession);
    return false;
  }
  if (filtered) counters_.dropped(Drop::ForeignSource);
  if (!carried && !filtered) counters_.dropped(Drop::Oversized);
  if (!carried || filtered) return true;

  // Tagging is the costly part and is left to tag_returns; the session's counters are settled,
  // so none of it needs the lock.
  out.key = key;
  // The data packet is encoded untagged into data_buffer, with the game server's address as its
  // target; if encoding fails, nothing is sent.
  const auto n = proto::encode_packet_untagged(session_id, seq, now.wall_us, 0, source, datagram, out.data_buffer);
  if (!n) return true;
  out.data_packet = std::span<const std::uint8_t>(out.data_buffer.data(), *n);
  counters_.carried(Direction::GameToClient, datagram.size());
  if (block_len > 0) {
    const auto p = proto::encode_packet_untagged(session_id, parity_seq, now.wall_us, proto::FLAG_PARITY, std::nullopt,
                                                 std::span<const std::uint8_t>(out.parity_block.data(), block_len),
                                                 out.parity_buffer);
    if (p) out.parity_packet = std::span<const std::uint8_t>(out.parity_buffer.data(), *p);
  }
  return true;
}

// Idle nodes are extracted under the lock and destroyed after it; the ids are returned. The test
// is strictly greater than the timeout, so with a 60 s timeout and a 10 s sweep, a session goes
// between 60 and 70 s after its last activity.
std::vector<std::uint32_t> ForwarderCore::sweep(SteadyTime now) {
  std::vector<Map::node_type> removed;
  table_->locked([&](Map& m) {
    for (auto it = m.begin(); it != m.end();) {
      const auto next = std::next(it);
      if (now - it->second.last_activity > idle_timeout_) {
        count_removed(it->second);
        removed.push_back(m.extract(it));
      }
      it = next;
    }
  });
  std::vector<std::uint32_t> ids;
  ids.reserve(removed.size());
  for (auto& node : removed) {
    ids.push_back(node.key());
    sweep_log().info("Evicted idle relay session id={}", node.key());
    node = {};  // closes the session's socket and ends its task
  }
  return ids;
}

}  // namespace kestrune::relay
