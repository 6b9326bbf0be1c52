#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "proto/handshake.h"
#include "proto/packet.h"

namespace kestrune::client {

// Route A always uses socket A and relay endpoint A; route B socket B and endpoint B.
enum class RouteId : std::uint8_t { A = 0, B = 1 };

constexpr RouteId other_route(RouteId r) noexcept { return r == RouteId::A ? RouteId::B : RouteId::A; }
constexpr std::size_t route_index(RouteId r) noexcept { return static_cast<std::size_t>(r); }
constexpr std::string_view to_string(RouteId r) noexcept { return r == RouteId::A ? "A" : "B"; }

struct ClientError {
  enum class Kind : std::uint8_t { Io, Protocol, Handshake, HandshakeTimeout };
  Kind kind = Kind::HandshakeTimeout;
  std::error_code io;                                                         // Io
  proto::PacketError packet{proto::PacketError::Kind::AuthenticationFailed};  // Protocol
  proto::HandshakeError handshake{proto::HandshakeError::Kind::AuthenticationFailed};  // Handshake

  static ClientError from_io(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
  static ClientError protocol(proto::PacketError e) { return {.kind = Kind::Protocol, .packet = e}; }
  static ClientError from_handshake(proto::HandshakeError e) { return {.kind = Kind::Handshake, .handshake = e}; }
  static ClientError handshake_timeout() { return {.kind = Kind::HandshakeTimeout}; }

  friend bool operator==(const ClientError&, const ClientError&) = default;
};
std::string to_string(const ClientError& e);

}  // namespace kestrune::client

template <>
struct fmt::formatter<kestrune::client::RouteId> : fmt::formatter<std::string_view> {
  auto format(kestrune::client::RouteId r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::client::to_string(r), ctx);
  }
};

template <>
struct fmt::formatter<kestrune::client::ClientError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::client::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::client::to_string(e), ctx);
  }
};
