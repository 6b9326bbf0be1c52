#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "proto/packet.h"

namespace kestrune::client {

// The relay's clock minus ours, in microseconds, from a handshake answer that arrived one round
// trip after its init was sent: the relay stamped it about half a round trip before it came.
// Nothing when the answer carries no time stamp.
std::optional<std::int64_t> relay_clock_offset_us(std::span<const std::uint8_t> answer,
                                                  std::chrono::nanoseconds round_trip, std::uint64_t local_wall_us);

struct RelayProbeResult {
  std::chrono::nanoseconds round_trip{};
  std::optional<std::int64_t> clock_offset_us;
};

// Why a probe got no handshake answer.
struct RelayProbeError {
  enum class Kind : std::uint8_t {
    Refused,  // the host said nothing listens on that port
    Silent,   // no answer that the key could open within the time: down, filtered or another key
    Socket,   // the socket itself failed
  };
  Kind kind = Kind::Silent;
  std::string detail;  // the system's text for Socket
};
std::string to_string(const RelayProbeError& e);

// One handshake with one relay, as the tunnel makes it, on a socket of its own: up to
// `attempts` inits, each waited on for `attempt_timeout`. Answers the key does not open are
// ignored, as the tunnel ignores them.
asio::awaitable<tl::expected<RelayProbeResult, RelayProbeError>> probe_relay(
    base::SocketAddress relay, proto::Key relay_public, int attempts = 3,
    std::chrono::milliseconds attempt_timeout = std::chrono::milliseconds(1000));

}  // namespace kestrune::client
