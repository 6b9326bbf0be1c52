/*
 * Decides where the tunnel's two relays are and which static key they use, from environment
 * variables first and from the relays DNS TXT record second, and supplies session ids and a first
 * session key. select_relay_endpoints and relay_public_key each take a TunnelEnvironment and a
 * RelayDiscovery, so tests can pass their own instead of the process environment and the default
 * resolvers. The overloads without arguments use the real ones. Each of the two may look the TXT
 * record up on its own, by the same name.
 */
#include "client/session.h"

#include <sodium.h>

#include "base/log.h"
#include "base/profile.h"
#include "client/env_text.h"
#include "proto/handshake.h"

namespace kestrune::client {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::session");
  return l;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// One group: one or two hex digits, the first of the two characters may be a "+".
std::optional<std::uint8_t> parse_group(char c0, char c1) {
  // Example: "+a" gives 10, "ff" gives 255, while "0x" and "+g" give nothing; a "+" in the second
  // position is never a digit.
  const auto low = hex_digit(c1);
  if (!low) return std::nullopt;
  if (c0 == '+') return static_cast<std::uint8_t>(*low);
  const auto high = hex_digit(c0);
  if (!high) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

// Used only for the items of a comma list; the pair taken from two variables is parsed untrimmed.
std::optional<SocketAddress> parse_trimmed(std::string_view text) {
  return base::parse_socket_address(trim_space(text));
}

}  // namespace

TunnelEnvironment TunnelEnvironment::from_environment() {
  return {
      .relay_server_a = env_text("RELAY_SERVER_A"),
      .relay_server = env_text("RELAY_SERVER"),
      .relay_server_b = env_text("RELAY_SERVER_B"),
      .relay_public_key = env_text("RELAY_PUBLIC_KEY"),
  };
}

RelayEndpoints default_relay_endpoints() {
  // The profile's values are checked at configure time by the tests; a broken one falls
  // back to loopback rather than an unspecified address.
  const auto a = base::parse_socket_address(base::profile::kDefaultRelayA);
  const auto b = base::parse_socket_address(base::profile::kDefaultRelayB);
  // The loopback fallbacks keep the same ports, 443 for A and 4433 for B.
  return {a.value_or(SocketAddress::v4({127, 0, 0, 1}, 443)), b.value_or(SocketAddress::v4({127, 0, 0, 1}, 4433))};
}

std::string relays_record_name(const RelayDiscovery& discovery) {
  return discovery.record_name.empty() ? std::string(base::profile::kRelaysTxtRecord) : discovery.record_name;
}

asio::awaitable<RelayEndpoints> select_relay_endpoints(TunnelEnvironment env, RelayDiscovery discovery) {
  const auto defaults = default_relay_endpoints();
  std::optional<RelayEndpoints> chosen;

  // RELAY_SERVER_A takes precedence over RELAY_SERVER; RELAY_SERVER_B counts only when one of them
  // is set.
  const auto& a_text = env.relay_server_a ? env.relay_server_a : env.relay_server;
  const auto& b_text = env.relay_server_b;
  // Both must parse for the pair to be used; if either fails, the A text is tried on its own
  // below.
  if (a_text && b_text) {
    const auto a = base::parse_socket_address(*a_text);
    const auto b = base::parse_socket_address(*b_text);
    if (a && b) chosen = RelayEndpoints{*a, *b};
  }
  if (!chosen && a_text) {
    if (a_text->find(',') != std::string::npos) {
      const std::string_view text(*a_text);
      const auto first_comma = text.find(',');
      const auto second_comma = text.find(',', first_comma + 1);
      const auto a = parse_trimmed(text.substr(0, first_comma));
      const auto b = parse_trimmed(text.substr(
          first_comma + 1, second_comma == std::string_view::npos ? std::string_view::npos : second_comma - first_comma - 1));
      if (a && b) chosen = RelayEndpoints{*a, *b};
    } else if (const auto a = base::parse_socket_address(*a_text)) {
      chosen = RelayEndpoints{*a, defaults.b};
    }
  }
  if (!chosen) {
    const auto record = co_await lookup_txt(relays_record_name(discovery), discovery.lookup);
    std::vector<SocketAddress> nodes;
    if (record) {
      if (const auto value = nodes_of_record(*record)) nodes = co_await resolve_nodes(*value);
    }
    // The first two resolved nodes, in record order, become A and B; with one node B keeps its
    // default, and with none or a failed lookup both defaults apply.
    if (nodes.size() >= 2) {
      chosen = RelayEndpoints{nodes[0], nodes[1]};
      log()->info("Discovered dynamic relay nodes from DNS TXT: Route A = {}, Route B = {}", chosen->a, chosen->b);
    } else if (nodes.size() == 1) {
      chosen = RelayEndpoints{nodes[0], defaults.b};
      log()->info("Discovered 1 dynamic relay node from DNS TXT: Route A = {}. Using default Route B = {}",
                  chosen->a, chosen->b);
    } else {
      chosen = defaults;
      log()->info("Using default dual-server relay routes: Route A = {}, Route B = {}", chosen->a, chosen->b);
    }
  }
  log()->info("Multipath routes configured: Route A = {}, Route B = {}", chosen->a, chosen->b);
  co_return *chosen;
}

asio::awaitable<RelayEndpoints> select_relay_endpoints() {
  co_return co_await select_relay_endpoints(TunnelEnvironment::from_environment(), RelayDiscovery{});
}

std::optional<proto::Key> decode_key_text(std::string_view text, bool lenient) {
  // The length and ASCII checks apply in both modes; only bad groups are treated differently.
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  proto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = parse_group(text[2 * i], text[2 * i + 1]);
    if (!byte && !lenient) return std::nullopt;
    key[i] = byte.value_or(0);
  }
  return key;
}

asio::awaitable<std::optional<proto::Key>> relay_public_key(TunnelEnvironment env, RelayDiscovery discovery) {
  if (env.relay_public_key) {
    // Environment text is decoded leniently; if even that fails, the TXT record is consulted and
    // its key text is decoded strictly.
    if (auto key = decode_key_text(*env.relay_public_key, true)) co_return key;
  }
  const auto record = co_await lookup_txt(relays_record_name(discovery), discovery.lookup);
  if (!record) co_return std::nullopt;
  const auto text = key_text_of_record(*record);
  if (!text) co_return std::nullopt;
  co_return decode_key_text(*text, false);
}

asio::awaitable<std::optional<proto::Key>> relay_public_key() {
  co_return co_await relay_public_key(TunnelEnvironment::from_environment(), RelayDiscovery{});
}

std::uint32_t session_id_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 1001;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Example: 1 s and 500 ns past the epoch give 1 XOR 500 = 501; both halves are cut to 32 bits
  // before the XOR.
  return static_cast<std::uint32_t>(secs.count()) ^ static_cast<std::uint32_t>(nanos.count());
}

std::uint32_t new_session_id() { return session_id_at(std::chrono::system_clock::now()); }

proto::Key initial_session_key() {
  auto pair = proto::generate_static_keypair();
  const proto::Key key = pair.secret;
  // The caller gets its own copy of the secret, and the pair's copy is zeroed before returning.
  sodium_memzero(pair.secret.data(), pair.secret.size());
  return key;
}

}  // namespace kestrune::client
