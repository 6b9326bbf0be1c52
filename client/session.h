#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/socket_address.h"
#include "client/discovery.h"
#include "proto/packet.h"

namespace kestrune::client {

using base::SocketAddress;

// The tunnel's environment, read once per tunnel start. Unset variables and values that are
// not valid UTF-8 are both absent.
struct TunnelEnvironment {
  std::optional<std::string> relay_server_a;    // RELAY_SERVER_A
  std::optional<std::string> relay_server;      // RELAY_SERVER
  std::optional<std::string> relay_server_b;    // RELAY_SERVER_B
  std::optional<std::string> relay_public_key;  // RELAY_PUBLIC_KEY

  static TunnelEnvironment from_environment();
};

// Where the relays TXT record is looked up; tests point it at fake resolvers.
struct RelayDiscovery {
  std::string record_name;  // empty: the deployment's relays record
  TxtLookupOptions lookup;
};

struct RelayEndpoints {
  SocketAddress a;
  SocketAddress b;
  friend bool operator==(const RelayEndpoints&, const RelayEndpoints&) = default;
};

// The deployment's built-in relay endpoints (ports 443 and 4433).
RelayEndpoints default_relay_endpoints();
std::string relays_record_name(const RelayDiscovery& discovery);

// Route A and B from RELAY_SERVER_A (or RELAY_SERVER) and RELAY_SERVER_B, else from the
// relays TXT record, else the defaults. Never fails.
asio::awaitable<RelayEndpoints> select_relay_endpoints(TunnelEnvironment env, RelayDiscovery discovery);
asio::awaitable<RelayEndpoints> select_relay_endpoints();

// The relays' static public key from RELAY_PUBLIC_KEY, else from the relays TXT record.
asio::awaitable<std::optional<proto::Key>> relay_public_key(TunnelEnvironment env, RelayDiscovery discovery);
asio::awaitable<std::optional<proto::Key>> relay_public_key();

// 64 characters read as 32 two-character groups, each an unsigned hexadecimal number that may
// start with "+". Lenient: a bad group leaves its byte 0. Strict: a bad group means no key.
// Text of another length, or with a non-ASCII byte, is never a key.
std::optional<proto::Key> decode_key_text(std::string_view text, bool lenient);

// UNIX seconds (truncated to 32 bits) XOR the nanoseconds of the same instant; 1001 before 1970.
std::uint32_t session_id_at(std::chrono::system_clock::time_point t);
std::uint32_t new_session_id();
// The secret half of a fresh X25519 key pair: random until a handshake replaces it.
proto::Key initial_session_key();

}  // namespace kestrune::client
