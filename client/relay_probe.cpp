/*
 * Probes one relay by running the tunnel's handshake over a UDP socket of its own, reporting the
 * round trip and the relay's clock offset, or why no answer came. probe_relay sends up to
 * `attempts` inits, each with a fresh session id and its own deadline, and discards replies the
 * handshake cannot finish. The first reply it can finish gives the round trip, and
 * relay_clock_offset_us reads the time stamp in that same reply. A refusal seen on any attempt
 * makes the final error Refused rather than Silent.
 */
#include "client/relay_probe.h"

#include <array>
#include <limits>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "client/session.h"
#include "proto/handshake.h"

namespace kestrune::client {
namespace {
using namespace asio::experimental::awaitable_operators;
// Completions come back as (error, value) tuples rather than thrown exceptions, so refusals and
// timeouts are tested as values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

std::optional<std::int64_t> relay_clock_offset_us(std::span<const std::uint8_t> answer,
                                                  std::chrono::nanoseconds round_trip, std::uint64_t local_wall_us) {
  if (answer.size() < proto::kHeaderLen || base::load_be16(answer.data()) != proto::kMagic) return std::nullopt;
  const std::uint64_t server_ts = base::load_be64(answer.data() + 16);
  // Half the round trip stands for the time since the relay stamped its answer: a 30 ms round trip
  // gives 15000 µs, a stamp of 1000000 becomes 1015000, and a local clock of 1010000 gives an
  // offset of +5000.
  const auto half_rtt =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count()) / 2;
  // Saturates at the largest value instead of wrapping when the stamp is near the top of the
  // range.
  const std::uint64_t relay_now = server_ts > std::numeric_limits<std::uint64_t>::max() - half_rtt
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : server_ts + half_rtt;
  return static_cast<std::int64_t>(relay_now - local_wall_us);
}

std::string to_string(const RelayProbeError& e) {
  switch (e.kind) {
    case RelayProbeError::Kind::Refused:
      return "nothing listens there";
    case RelayProbeError::Kind::Silent:
      return "no handshake answer";
    case RelayProbeError::Kind::Socket:
      return "socket error: " + e.detail;
  }
  // Reached only for a kind outside the three enumerators.
  return "no handshake answer";
}

asio::awaitable<tl::expected<RelayProbeResult, RelayProbeError>> probe_relay(base::SocketAddress relay,
                                                                             proto::Key relay_public, int attempts,
                                                                             std::chrono::milliseconds attempt_timeout) {
  const auto ex = co_await asio::this_coro::executor;
  const auto endpoint = base::to_endpoint(relay);
  asio::ip::udp::socket socket(ex);
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Connected, so that the host's "port unreachable" comes back as a refused receive.
  if (!ec) socket.connect(endpoint, ec);
  if (ec) co_return tl::unexpected(RelayProbeError{RelayProbeError::Kind::Socket, ec.message()});

  // Set once any attempt is refused and never cleared, so one refusal among silent attempts still
  // reports Refused.
  bool refused = false;
  std::array<std::uint8_t, 1500> buffer{};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::array<std::uint8_t, proto::kHandshakeLen> init{};
    auto initiator = proto::begin_handshake(relay_public, new_session_id(), init, base::wall_clock_us());
    if (!initiator) co_return tl::unexpected(RelayProbeError{RelayProbeError::Kind::Silent, {}});
    const auto sent_at = std::chrono::steady_clock::now();
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(init), use_tuple);
    (void)sent;
    // A refused send goes straight to the next attempt without waiting.
    if (send_error == asio::error::connection_refused) {
      refused = true;
      continue;
    }
    asio::steady_timer deadline(ex, attempt_timeout);
    for (;;) {
      // Whichever of the receive and the deadline finishes first wins and the other is cancelled;
      // index 1 means the deadline expired.
      auto next = co_await (socket.async_receive(asio::buffer(buffer), use_tuple) || deadline.async_wait(use_tuple));
      if (next.index() == 1) break;
      auto [receive_error, n] = std::get<0>(next);
      if (receive_error == asio::error::connection_refused) {
        refused = true;
        break;
      }
      if (receive_error) co_return tl::unexpected(RelayProbeError{RelayProbeError::Kind::Socket, receive_error.message()});
      const std::span<const std::uint8_t> answer(buffer.data(), n);
      // A reply the key cannot open keeps the loop waiting on the same deadline, so stray
      // datagrams do not lengthen the attempt.
      if (!proto::finish_handshake(*initiator, answer)) continue;
      const auto round_trip = std::max(std::chrono::nanoseconds::zero(),
                                       std::chrono::nanoseconds(std::chrono::steady_clock::now() - sent_at));
      co_return RelayProbeResult{round_trip, relay_clock_offset_us(answer, round_trip, base::wall_clock_us())};
    }
    // A refusal ends the attempt early: wait out the rest of it before the next, so that a relay
    // that is just starting gets the same time as with a silent host.
    if (refused) {
      asio::steady_timer rest(ex, deadline.expiry());
      co_await rest.async_wait(use_tuple);
    }
  }
  // Socket failures have already returned, so only Refused or Silent is left here.
  co_return tl::unexpected(RelayProbeError{refused ? RelayProbeError::Kind::Refused : RelayProbeError::Kind::Silent, {}});
}

}  // namespace kestrune::client
