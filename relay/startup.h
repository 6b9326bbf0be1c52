#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "proto/packet.h"
#include "relay/relay_error.h"

namespace kestrune::relay {

// Why the relay could not start; printed as "Error: " and its debug form.
struct StartupError {
  enum class Kind : std::uint8_t { InvalidAddress, InvalidNumber, Relay };
  Kind kind = Kind::Relay;
  std::string variable;  // InvalidAddress, InvalidNumber
  std::string value;     // InvalidAddress, InvalidNumber
  RelayError relay{};    // Relay

  static StartupError invalid_address(std::string_view var, std::string_view text) {
    return {Kind::InvalidAddress, std::string(var), std::string(text), {}};
  }
  static StartupError invalid_number(std::string_view var, std::string_view text) {
    return {Kind::InvalidNumber, std::string(var), std::string(text), {}};
  }
  static StartupError from(RelayError e) { return {Kind::Relay, {}, {}, std::move(e)}; }
};
std::string debug_string(const StartupError& e);

// A variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> unicode_env(const char* name);

tl::expected<base::SocketAddress, StartupError> parse_address_variable(std::string_view variable,
                                                                      std::string_view text);

// A whole number from 1 up, in decimal.
tl::expected<std::size_t, StartupError> parse_count_variable(std::string_view variable, std::string_view text);

// RELAY_KEY_PATH, else /opt/kestrune/server.key when /opt/kestrune exists, else ./server.key.
std::string choose_key_path();

// The static secret from the key file, or a new one written there; a key file that cannot be
// read or written leaves the relay with a secret that lives only in memory. Logs what it did.
proto::Key obtain_static_secret(const std::string& path);

// 64 lower-case hexadecimal digits.
std::string hex_key(const proto::Key& key);

}  // namespace kestrune::relay
