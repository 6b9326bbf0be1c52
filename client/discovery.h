#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"

namespace kestrune::client {

using base::SocketAddress;

// The public resolvers the TXT lookup asks, in order.
std::vector<SocketAddress> default_txt_resolvers();

struct TxtLookupOptions {
  std::vector<SocketAddress> resolvers = default_txt_resolvers();
  std::chrono::milliseconds timeout{1500};  // per resolver
};

// The query message for a TXT record of `name` (recursion desired). The lookup draws a fresh
// random identifier for every query.
std::vector<std::uint8_t> build_txt_query(std::string_view name, std::uint16_t id);

// True when `answer` carries the identifier of `query` and asks the same single question (name
// compared without regard to ASCII case, type and class byte for byte). Anything else is not an
// answer to this query: a forger must match both, not just reach the socket.
bool answers_query(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query);

// The first character-string of the first TXT answer (invalid UTF-8 replaced), or why not.
tl::expected<std::string, std::string> parse_txt_answer(std::span<const std::uint8_t> answer);

// Asks each resolver in turn, on its own connected UDP socket, until one gives a TXT answer.
// Uses neither the system resolver nor the local forwarder.
asio::awaitable<tl::expected<std::string, std::string>> lookup_txt(std::string name, TxtLookupOptions options = {});

// Record grammar. Fields are separated by ";" and recognised only when the prefix is their
// very first character: nothing around a field is trimmed.
// The first field that begins with `prefix`, unchanged.
std::optional<std::string_view> record_field(std::string_view text, std::string_view prefix);
// The value after removing every leading `prefix`.
std::string_view strip_repeated_prefix(std::string_view value, std::string_view prefix);
// A ","-separated list: items trimmed of white space, empty ones skipped.
std::vector<std::string> split_list(std::string_view value);
// The value of a relays record's nodes= field (every leading prefix removed), or nothing.
std::optional<std::string> nodes_of_record(std::string_view text);
// The key text of a relays record's key= field (prefix removed, trimmed), or nothing.
std::optional<std::string> key_text_of_record(std::string_view text);
// The process names of a games record's games= field, or nothing without one.
std::optional<std::vector<std::string>> games_of_record(std::string_view text);

// Resolves each "host:port" or "address:port" item of a nodes= value (prefix already removed)
// through the system's name resolution and keeps every address not yet in the list, in order.
// Items that do not resolve are logged and skipped.
asio::awaitable<std::vector<SocketAddress>> resolve_nodes(std::string nodes_value);

std::string_view trim_space(std::string_view s) noexcept;

}  // namespace kestrune::client
