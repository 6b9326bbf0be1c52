#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The request side of the local HTTP server, without sockets: the page and the API are chosen by
// comparing the start of the raw request text with fixed prefixes, and parameters are searched
// in the raw text. Kept pure so the router can be fuzzed and tested byte for byte.
namespace kestrune::desktop {

// The longest head (request line and headers) the server reads; a longer one is refused with 431.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
inline constexpr std::uint16_t kHttpPort = 4545;

enum class Route {
  NotFound,
  Page,
  IcoIcon,
  PngIcon,
  Manifest,
  Status,
  Games,
  AcceptGame,
  IgnoreGame,
  ToggleGame,
  Detection,
  Dns,
  Daemon,
  SwitchEgress,
};

// The bytes of one read as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string request_text(std::span<const char> bytes);

Route match_route(std::string_view request) noexcept;

// False only when "enabled=false" occurs anywhere in the request.
bool read_enabled(std::string_view request) noexcept;

// What follows the first "id=", up to the first whitespace and then up to the first '&'; taken
// literally, without percent-decoding. Nothing when the request has no "id=".
std::optional<std::string_view> read_game_id(std::string_view request) noexcept;

// A web page the player visits can reach 127.0.0.1 too: a cross-origin "simple" POST needs no
// preflight, and a name that resolves to 127.0.0.1 (DNS rebinding) can read the replies. So a
// request whose Host header names anything but this server, and a POST whose Origin header is
// not this server's own origin, are refused. Requests without those headers (curl, scripts)
// and the page's own requests pass.
bool request_allowed(std::string_view request, std::uint16_t port = kHttpPort);

// The length of the head up to and including the empty line that ends it ("\r\n\r\n", or bare
// '\n' line ends); none while that line has not arrived.
std::optional<std::size_t> head_length(std::string_view received) noexcept;
// The value of the head's Content-Length header; none when it has none or it is not a number.
std::optional<std::size_t> content_length(std::string_view head) noexcept;

// Whole responses and heads, byte for byte as clients see them.
enum class BodyKind { Page, Manifest, IcoIcon, PngIcon, JsonA, JsonB };
std::string response_head(BodyKind kind, std::size_t body_length);
std::string response(BodyKind kind, std::string_view body);
inline constexpr std::string_view kOkResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
inline constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadTooLargeResponse =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The responses that need no shared state (page, icons, manifest); nothing for the API routes.
std::optional<std::string> static_response(Route route);

}  // namespace kestrune::desktop
