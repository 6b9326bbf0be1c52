/*
 * Turns a RelayError into text: to_string gives the user-facing form with an I/O or Protocol
 * prefix, and debug_string a structured form naming the variant and its cause.
 */
#include "relay/relay_error.h"

namespace kestrune::relay {

std::string os_error_text(const std::error_code& ec) {
  // Only the system and generic categories carry operating-system error numbers; any other
  // category gives its message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

std::string to_string(const RelayError& e) {
  if (const auto* ec = std::get_if<std::error_code>(&e.cause)) return "I/O error: " + os_error_text(*ec);
  return "Protocol error: " + proto::to_string(std::get<proto::PacketError>(e.cause));
}

std::string debug_string(const RelayError& e) {
  if (const auto* ec = std::get_if<std::error_code>(&e.cause)) {
    return fmt::format("Io(Os {{ code: {}, message: \"{}\" }})", ec->value(), ec->message());
  }
  return fmt::format("Protocol({})", proto::to_string(std::get<proto::PacketError>(e.cause)));
}

}  // namespace kestrune::relay
