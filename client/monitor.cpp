/*
 * Runs the periodic upkeep of a shared MultipathClient. Each tick sends one heartbeat probe over
 * both routes, lets the client recompute its redundancy policy, prunes idle secondary sessions at
 * most once per kPruneInterval and, only when the relays' public key is configured, tries at most
 * one repair. Repair checks its cases in a fixed order: an idle egress check, urgent failover when
 * only the egress is down, recovery when both routes are down, then a re-handshake after too long
 * a silence. All measured state lives in the client; the monitor itself keeps only the instant of
 * its last prune.
 */
#include "client/monitor.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/duration_text.h"
#include "base/log.h"
#include "client/handshake_driver.h"

namespace kestrune::client {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::monitor");
  return l;
}

// Saturating difference: a `then` later than `now` yields 0 instead of wrapping, e.g. now 100,
// then 150 gives 0.
std::uint64_t since_us(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::string duration_us(std::uint64_t us) {
  return base::format_duration(std::chrono::microseconds(static_cast<std::int64_t>(us)));
}

}  // namespace

// Reads client_ in the initializer of last_prune_, which relies on client_ being declared first;
// the first prune therefore comes kPruneInterval after construction, not on the first tick.
PathMonitor::PathMonitor(std::shared_ptr<MultipathClient> client, MonitorOptions options)
    : client_(std::move(client)), options_(std::move(options)), last_prune_(client_->clock().now()) {}

// Both routes carry the same sequence number, and both probe windows record it, so a reply on
// either route can be matched to its send time.
void PathMonitor::send_heartbeat() {
  auto& c = *client_;
  const auto seq = c.next_sequence();
  const auto ts = c.relay_timestamp_us();
  auto key = c.session_key();
  // The byte asks the relay for parity on the way back.
  const std::array<std::uint8_t, 1> fec_byte{static_cast<std::uint8_t>(c.fec() ? 1 : 0)};
  // Room for the header plus the single FEC byte.
  std::array<std::uint8_t, proto::kHeaderLen + 1> probe{};
  auto built = proto::encode_packet(key, c.session_id(), seq, ts, proto::FLAG_PROBE, std::nullopt, fec_byte, probe);
  sodium_memzero(key.data(), key.size());
  // On an encode failure nothing is recorded in the probe windows and nothing is sent.
  if (!built) return;
  const auto sent = c.clock().now();
  // Recorded before sending, so a reply handled on another thread before send returns still finds
  // its probe.
  c.probe_window(RouteId::A).add_probe(seq, sent);
  c.probe_window(RouteId::B).add_probe(seq, sent);
  for (const RouteId route : {RouteId::A, RouteId::B}) {
    // A failed send is only logged; the probe stays recorded in that route's window.
    if (auto r = c.send_on_route(route, std::span<const std::uint8_t>(probe.data(), *built)); !r) {
      log()->warn("Failed to send heartbeat on Route {}: {}", route, r.error().message());
    }
  }
}

asio::awaitable<void> PathMonitor::tick() {
  send_heartbeat();
  client_->update_policy();

  const auto now = client_->clock().now();
  if (now - last_prune_ >= kPruneInterval) {
    last_prune_ = now;
    client_->prune_secondary_sessions(kSecondaryIdle);
  }
  // Without relay_public the monitor measures and updates policy but never repairs.
  if (options_.relay_public) co_await repair();
}

asio::awaitable<void> PathMonitor::repair() {
  auto& c = *client_;
  const auto& key = *options_.relay_public;
  const auto local = c.local_timestamp_us();

  const auto since_check = since_us(local, c.last_egress_check_us());
  const auto idle = since_us(local, c.last_traffic_us());
  // Both conditions must hold, e.g. last check 70 s ago and no traffic for 90 s runs the check; 70
  // s since the check but only 30 s idle does not.
  if (since_check >= kEgressCheckIntervalUs && idle >= kEgressCheckIdleUs) {
    log()->debug("No game traffic for {}: checking which relay is the better egress", duration_us(idle));
    if (auto r = co_await rehandshake(client_, key); !r) log()->warn("Egress check failed: {}", r.error());
    // Returns whatever the outcome, so the failover and silence checks wait for the next tick.
    co_return;
  }

  const RouteId egress = c.egress();
  const RouteId other = other_route(egress);
  const auto egress_stats = c.route_stats(egress);
  const auto other_stats = c.route_stats(other);
  // Only the egress is down: switch to the healthy relay at once.
  if (egress_stats.down && !other_stats.down) {
    log()->warn("Egress relay {} is DOWN while {} is healthy: triggering urgent fast failover", egress, other);
    if (auto r = co_await switch_egress(client_, key)) {
      log()->info("Urgent fast failover succeeded: new egress is {}", *r);
    } else {
      log()->warn("Urgent fast failover failed: {}", r.error());
    }
    co_return;
  }
  // The other route's heartbeats travel through the egress relay too (marked for its peer),
  // so a dead egress relay silences both routes at once. Waiting for the silence limit would
  // cut the game off for seconds; a handshake with both relays finds the one still alive
  // without waiting out the silent one, and keeps the old egress when it answers too (a brief
  // outage must not move the address the game server sees).
  if (egress_stats.down && other_stats.down) {
    log()->warn("Egress relay {} is DOWN and so is {}: redoing the handshake with both relays", egress, other);
    if (auto r = co_await recover_egress(client_, key)) {
      log()->info("Relay session re-established");
    } else {
      log()->warn("Re-handshake failed: {}", r.error());
    }
    co_return;
  }

  // last_receive_us is refreshed by every authenticated packet, probe replies included, and by
  // install_handshake.
  const auto silence = since_us(local, c.last_receive_us());
  // silence_limit is truncated to whole microseconds; the default 5 s gives 5,000,000.
  const auto limit_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(options_.silence_limit).count());
  // Strictly greater, so a silence exactly at the limit does not trigger a re-handshake.
  if (silence > limit_us) {
    log()->warn("Relay silent for {}: redoing the handshake",
                base::format_duration_exact(std::chrono::microseconds(static_cast<std::int64_t>(silence))));
    if (auto r = co_await rehandshake(client_, key)) {
      log()->info("Relay session re-established");
    } else {
      log()->warn("Re-handshake failed: {}", r.error());
    }
  }
}

// Keeps a fixed cadence by advancing the deadline from the previous one rather than from now; when
// a tick overruns (for example a 1 s handshake with a 200 ms tick) the deadline is clamped to now,
// so one tick follows at once instead of a burst of missed ones.
asio::awaitable<void> PathMonitor::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await tick();
    next += options_.tick;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Any wait error, cancellation included, ends the loop.
    if (ec) co_return;
  }
}

}  // namespace kestrune::client
