#pragma once

#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "proto/packet.h"

namespace kestrune::relay {

// Failures of the relay's own sockets (`Io`) and of packet handling (`Protocol`).
struct RelayError {
  std::variant<std::error_code, proto::PacketError> cause;

  static RelayError io(std::error_code ec) { return {ec}; }
  static RelayError protocol(proto::PacketError e) { return {e}; }
  bool is_io() const noexcept { return cause.index() == 0; }
};

// "I/O error: ..." / "Protocol error: ...".
std::string to_string(const RelayError& e);
// The form printed after "Error: " when start-up fails, naming the variant and its cause.
std::string debug_string(const RelayError& e);
// "Address already in use (os error 98)".
std::string os_error_text(const std::error_code& ec);

}  // namespace kestrune::relay

template <>
struct fmt::formatter<kestrune::relay::RelayError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::relay::RelayError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::relay::to_string(e), ctx);
  }
};
