/*
 * Carries one client failure as a single value: a kind tag plus three payload fields, of which
 * only the one named in the trailing comment for that kind carries meaning. The factory functions
 * set the kind and its field together and leave the other fields at their defaults. The defaulted
 * equality compares every field, so two errors of one kind are equal exactly when their payloads
 * match. The fmt formatter routes through to_string so the error can go straight into format and
 * log strings.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "client/route_id.h"
#include "proto/handshake.h"
#include "proto/packet.h"

namespace kestrune::client {

struct ClientError {
  enum class Kind : std::uint8_t { Io, Protocol, Handshake, HandshakeTimeout };
  // The default kind is HandshakeTimeout, so a default-constructed value equals
  // handshake_timeout().
  Kind kind = Kind::HandshakeTimeout;
  std::error_code io;                                                         // Io
  proto::PacketError packet{proto::PacketError::Kind::AuthenticationFailed};  // Protocol
  proto::HandshakeError handshake{proto::HandshakeError::Kind::AuthenticationFailed};  // Handshake

  // Designated initializers leave the unused payloads at their defaults, which keeps equality
  // between errors of one kind dependent only on that kind's field.
  static ClientError from_io(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
  static ClientError protocol(proto::PacketError e) { return {.kind = Kind::Protocol, .packet = e}; }
  static ClientError from_handshake(proto::HandshakeError e) { return {.kind = Kind::Handshake, .handshake = e}; }
  static ClientError handshake_timeout() { return {.kind = Kind::HandshakeTimeout}; }

  friend bool operator==(const ClientError&, const ClientError&) = default;
};
std::string to_string(const ClientError& e);

}  // namespace kestrune::client

template <>
struct fmt::formatter<kestrune::client::ClientError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::client::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::client::to_string(e), ctx);
  }
};
