/*
 * Runs the key exchange with both relays at once and makes one of them the egress. handshake sends
 * one HandshakeInit on both routes per attempt. It reads answers from an inbound queue until both
 * routes have answered or the attempt's deadline passes, keeping the newest key and the first
 * round trip per route. choose_egress then picks a route from the median round trips, and that
 * route's key is installed. rehandshake, recover_egress and switch_egress first take the client's
 * handshake turn and point the client's handshake inbox at a fresh queue. initial_handshake
 * instead feeds the queue from two socket readers raced against the handshake on one strand.
 */
#include "client/handshake_driver.h"

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/bytes.h"
#include "base/log.h"
#include "client/relay_probe.h"
#include "proto/handshake.h"

namespace kestrune::client {
namespace {

using namespace asio::experimental::awaitable_operators;
// Awaited operations complete with an (error, value) tuple instead of throwing, so a cancelled or
// failed wait is just a value to test.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::session");
  return l;
}

// Zeroes the key bytes before dropping them, so a key that is not installed does not linger in
// freed memory; an empty optional stays empty.
void wipe(std::optional<proto::Key>& key) {
  if (key) sodium_memzero(key->data(), key->size());
  key.reset();
}

// Clears the handshake inbox however the handshake ends, cancellation included, unless
// another call has installed its own since.
struct InboxGuard {
  MultipathClient& client;
  InboundSender installed;
  // Runs when the coroutine frame is destroyed, so a cancelled handshake_with_inbox still clears
  // the inbox it installed.
  ~InboxGuard() { client.clear_handshake_inbox(installed); }
};

// Waits for the client's handshake turn, then builds the request: a request that depends on
// the egress must see the egress the previous handshake left.
template <typename MakeRequest>
asio::awaitable<tl::expected<RouteId, ClientError>> handshake_with_inbox(std::shared_ptr<MultipathClient> client,
                                                                         proto::Key relay_public,
                                                                         MakeRequest make_request) {
  // Kept in `turn` until co_return, so the lock covers the whole handshake and not only the wait
  // for it.
  const auto turn = co_await client->handshake_turn().lock();
  // A fresh queue per handshake: answers pushed into an earlier handshake's queue never reach this
  // one, and when this coroutine ends the receiver closes the queue, making the sender's push
  // return false.
  auto [sender, receiver] = make_inbound_queue(co_await asio::this_coro::executor);
  client->set_handshake_inbox(sender);
  // Built right after installing, so every exit from here on clears the inbox.
  InboxGuard guard{*client, sender};
  co_return co_await handshake(client, relay_public, make_request(*client), receiver);
}

// Feeds every datagram from one route's socket into the queue until the socket fails, the receive
// is cancelled or the queue is closed.
asio::awaitable<void> read_into_queue(std::shared_ptr<MultipathClient> client, RouteId route, InboundSender queue) {
  std::array<std::uint8_t, 1500> buffer{};
  asio::ip::udp::endpoint from;
  for (;;) {
    buffer.fill(0);
    auto [ec, n] = co_await client->socket(route).async_receive_from(asio::buffer(buffer), from, use_tuple);
    // An ICMP unreachable left over from a send to a relay that is not up yet.
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) continue;
    // Any other error, cancellation's operation_aborted among them, ends this reader only; the
    // other reader and the handshake go on.
    if (ec) co_return;
    // push returns false once the receiver has closed the queue, which ends the reader.
    if (!queue.push(route, std::span<const std::uint8_t>(buffer.data(), n))) co_return;
  }
}

// Completes only when cancelled, so that readers ending on their own do not end the race.
asio::awaitable<void> park() {
  // An expiry at time_point::max() never arrives, so the wait ends only with operation_aborted
  // when the race cancels it.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

asio::awaitable<tl::expected<RouteId, ClientError>> initial_handshake_on_strand(std::shared_ptr<MultipathClient> client,
                                                                                proto::Key relay_public) {
  const auto turn = co_await client->handshake_turn().lock();
  auto [sender, receiver] = make_inbound_queue(co_await asio::this_coro::executor);
  // The || operator cancels the loser: when handshake completes, the readers' pending receives and
  // the park timer are cancelled. The right side completes only when park does, which takes a
  // cancellation; that case is reported as a timeout below.
  auto outcome = co_await (handshake(client, relay_public, HandshakeRequest{}, receiver) ||
                           (read_into_queue(client, RouteId::A, sender) && read_into_queue(client, RouteId::B, sender) &&
                            park()));
  receiver.close();
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return tl::unexpected(ClientError::handshake_timeout());
}

}  // namespace

// Sorts its own copy and takes index size/2: samples of 3, 1, 2 ms sort to 1, 2, 3 and give 2 ms;
// samples of 4, 1, 3, 2 ms give index 2, which is 3 ms.
std::optional<RoundTrip> median_round_trip(std::vector<RoundTrip> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A forced route wins only if it has a key. Otherwise a lone keyed route wins outright, and with
// two the faster round trip decides, with ties going to route A. A route without a round trip
// counts as RoundTrip::max(), so it is never faster than one with a sample.
std::optional<RouteId> choose_egress(const HandshakeRequest& request, RouteId current,
                                     const std::array<bool, 2>& has_key,
                                     const std::array<std::optional<RoundTrip>, 2>& round_trip) {
  if (request.forced) {
    if (has_key[route_index(*request.forced)]) return request.forced;
    return std::nullopt;
  }
  const bool a = has_key[route_index(RouteId::A)];
  const bool b = has_key[route_index(RouteId::B)];
  if (!a && !b) return std::nullopt;
  if (a != b) return a ? RouteId::A : RouteId::B;

  constexpr auto kNone = RoundTrip::max();
  const auto rtt = [&](RouteId r) { return round_trip[route_index(r)].value_or(kNone); };
  const RouteId faster = rtt(RouteId::B) < rtt(RouteId::A) ? RouteId::B : RouteId::A;
  if (faster == current || !request.sticky) return faster;
  // Moving the egress changes the address the game server sees: only for a clear gain.
  const auto current_rtt = rtt(current);
  const auto faster_rtt = rtt(faster);
  // Switching needs both a 20% gain and at least 2 ms. Current 10 ms against 7 ms switches (8 > 7,
  // gap 3 ms). 10 ms against 8.5 ms stays, since 8 is not above 8.5. 5 ms against 3.9 ms stays,
  // since the gap is only 1.1 ms.
  const bool much_faster = static_cast<double>(current_rtt.count()) * 0.8 > static_cast<double>(faster_rtt.count()) &&
                           current_rtt - faster_rtt >= std::chrono::milliseconds(2);
  return much_faster ? faster : current;
}

asio::awaitable<tl::expected<RouteId, ClientError>> handshake(std::shared_ptr<MultipathClient> client,
                                                              proto::Key relay_public, HandshakeRequest request,
                                                              InboundReceiver& inbound) {
  auto ex = co_await asio::this_coro::executor;
  const Clock& clock = client->clock();
  const auto& options = client->options();

  std::array<std::uint8_t, proto::kHandshakeLen> init{};
  // Built once: the same init goes out on both routes in every attempt, so an answer on either
  // route completes against the same initiator.
  auto initiator = proto::begin_handshake(relay_public, client->session_id(), init, clock.wall_us());
  if (!initiator) co_return tl::unexpected(ClientError::from_handshake(initiator.error()));

  int attempts = 0;
  int successful_attempts = 0;
  std::array<std::vector<RoundTrip>, 2> samples;
  std::array<std::optional<proto::Key>, 2> keys;

  // Attempts stop after the first one in which any route answered; with handshake_attempts of zero
  // or less none runs, and the handshake fails with a timeout.
  while (successful_attempts == 0 && attempts < options.handshake_attempts) {
    ++attempts;
    // Drops answers queued after the previous attempt's deadline, so none is timed against this
    // attempt's sent_at.
    while (inbound.try_receive()) {
    }
    // Taken before reconnecting and sending, so the round trip includes that work.
    const auto sent_at = clock.now();
    // A relay that could not be reached before may be by now, and after a network change the
    // sockets' source address may have to change.
    client->connect_routes();
    // A failed send is made up for by the next attempt.
    for (const RouteId r : {RouteId::A, RouteId::B}) (void)client->send_to_relay(r, init);
    std::array<bool, 2> answered = {false, false};
    asio::steady_timer deadline(ex, options.handshake_attempt_timeout);

    for (;;) {
      // The timer wait is set up anew on each pass, so an expiry shortened below takes effect on
      // the next pass.
      auto next = co_await (inbound.receive() || deadline.async_wait(use_tuple));
      if (next.index() == 1) break;
      auto datagram = std::get<0>(std::move(next));
      if (!datagram) break;  // the queue was closed: nothing more can arrive in this attempt

      // Datagrams that do not complete the handshake are ignored: they neither count as an answer
      // nor give a sample.
      auto key = proto::finish_handshake(*initiator, datagram->bytes);
      if (!key) continue;
      const auto route = datagram->route;
      const auto i = route_index(route);
      // Clamped at zero so a clock reading earlier than sent_at cannot give a negative round trip.
      const RoundTrip round_trip = std::max(RoundTrip::zero(), RoundTrip(clock.now() - sent_at));
      // Only the first answer per route in an attempt is timed; a repeat answer still replaces the
      // key below.
      if (!answered[i]) {
        answered[i] = true;
        samples[i].push_back(round_trip);
      }
      const auto& bytes = datagram->bytes;
      const std::uint64_t local_ts = clock.wall_us();
      // Every valid answer recalibrates, so the last one in the handshake sets the offset.
      if (const auto offset = relay_clock_offset_us(bytes, round_trip, local_ts)) {
        client->set_clock_offset_us(*offset);
        log()->info("Calibrated relay clock offset via {}: {:+} ms (server ts={}, client ts={})", route, *offset / 1000,
                    base::load_be64(bytes.data() + 16), local_ts);
      }
      // The route's older key is zeroed before the newer one replaces it, and the copy returned by
      // finish_handshake is zeroed right after.
      wipe(keys[i]);
      keys[i] = *key;
      sodium_memzero(key->data(), key->size());

      const bool both = answered[0] && answered[1];
      const bool forced_answered = request.forced && answered[route_index(*request.forced)];
      // Waiting longer changes nothing once both routes have answered, or once the forced route
      // has.
      if (both || forced_answered) break;
      if (request.first_answer) {
        if (!request.sticky || route == client->egress()) break;
        // The other relay answered first. The egress may still answer, and the sticky rule
        // keeps it unless this relay is clearly faster; past the moment where even its answer
        // would lose to this one, waiting changes nothing.
        const auto decisive =
            std::max(std::chrono::duration_cast<RoundTrip>(round_trip * 1.25), round_trip + std::chrono::milliseconds(2));
        // Matches choose_egress: with this relay's time r, the egress's time t keeps its place
        // only while t ≤ 1.25·r or t − r < 2 ms. With r = 8 ms, decisive = max(10, 10) = 10 ms, so
        // the deadline moves to about 2 ms from now. With r = 20 ms, max(25, 22) = 25 ms gives 5
        // ms. The deadline is only ever brought forward.
        const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(decisive - round_trip);
        if (std::chrono::steady_clock::now() + wait < deadline.expiry()) deadline.expires_after(wait);
      }
    }
    // Either route answering ends the loop, so a forced handshake whose route stayed silent fails
    // below instead of retrying.
    if (answered[0] || answered[1]) ++successful_attempts;
  }

  const std::array<std::optional<RoundTrip>, 2> round_trips = {median_round_trip(samples[0]),
                                                               median_round_trip(samples[1])};
  const auto egress = choose_egress(request, client->egress(), {keys[0].has_value(), keys[1].has_value()}, round_trips);
  // No route has a key, or the forced one has none: both keys are zeroed before failing.
  if (!egress) {
    wipe(keys[0]);
    wipe(keys[1]);
    co_return tl::unexpected(ClientError::handshake_timeout());
  }

  const auto endpoint = client->route_address(*egress);
  // Compared before install_handshake changes the egress.
  if (*egress != client->egress()) {
    log()->info("Egress relay changed to {}: the game server will see a new source address", endpoint);
  }
  log()->info("Egress relay {} (round trip: route A {}, route B {})", endpoint, format_duration_or_absent(round_trips[0]),
              format_duration_or_absent(round_trips[1]));
  // Only the egress's key is handed over; both local copies are zeroed after.
  client->install_handshake(*egress, *keys[route_index(*egress)]);
  wipe(keys[0]);
  wipe(keys[1]);
  co_return *egress;
}

asio::awaitable<tl::expected<RouteId, ClientError>> rehandshake(std::shared_ptr<MultipathClient> client,
                                                                proto::Key relay_public) {
  co_return co_await handshake_with_inbox(std::move(client), relay_public,
                                          [](const MultipathClient&) { return HandshakeRequest{.sticky = true}; });
}

asio::awaitable<tl::expected<RouteId, ClientError>> recover_egress(std::shared_ptr<MultipathClient> client,
                                                                   proto::Key relay_public) {
  co_return co_await handshake_with_inbox(std::move(client), relay_public, [](const MultipathClient&) {
    return HandshakeRequest{.sticky = true, .first_answer = true};
  });
}

asio::awaitable<tl::expected<RouteId, ClientError>> switch_egress(std::shared_ptr<MultipathClient> client,
                                                                  proto::Key relay_public) {
  co_return co_await handshake_with_inbox(std::move(client), relay_public, [](const MultipathClient& c) {
    // The target is read inside the turn, so two queued switches each move away from whatever
    // egress the previous one left.
    return HandshakeRequest{.forced = other_route(c.egress()), .sticky = false};
  });
}

asio::awaitable<tl::expected<RouteId, ClientError>> initial_handshake(std::shared_ptr<MultipathClient> client,
                                                                      proto::Key relay_public) {
  // One strand for the handshake and its readers: cancelling the readers' receives then never
  // races with the receives themselves.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The spawned coroutine runs on the strand while this one awaits its result.
  co_return co_await asio::co_spawn(strand, initial_handshake_on_strand(std::move(client), relay_public),
                                    asio::use_awaitable);
}

}  // namespace kestrune::client
