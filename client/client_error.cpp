/*
 * Turns a ClientError into one readable line, using the detail field that belongs to its kind.
 */
#include "client/client_error.h"

namespace kestrune::client {

std::string to_string(const ClientError& e) {
  switch (e.kind) {
    case ClientError::Kind::Io:
      return fmt::format("I/O error: {}", e.io.message());
    case ClientError::Kind::Protocol:
      return fmt::format("Protocol error: {}", proto::to_string(e.packet));
    case ClientError::Kind::Handshake:
      return fmt::format("Handshake error: {}", proto::to_string(e.handshake));
    case ClientError::Kind::HandshakeTimeout:
      // HandshakeTimeout shares the return after the switch, which also covers any value outside
      // the enum, so every path returns a string.
      break;
  }
  return "Handshake timed out waiting for relay response";
}

}  // namespace kestrune::client
