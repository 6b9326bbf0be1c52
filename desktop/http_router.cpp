/*
 * Turns raw client bytes into routing decisions and builds the fixed responses, all on plain
 * strings. request_text replaces invalid UTF-8 using valid_sequence. match_route compares the
 * start of the text with kPrefixes, while the parameter readers search the whole text.
 * for_each_header walks the header block for request_allowed and content_length, stopping at the
 * same empty line head_length finds. response_head and response build replies, and static_response
 * serves the embedded assets.
 */
#include "desktop/http_router.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "desktop/assets.h"

namespace kestrune::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[0], or 0 when it is not one. The second
// byte's range rules out overlong forms, surrogates and code points above U+10FFFF.
std::size_t valid_sequence(std::string_view s, std::size_t& maximal_prefix) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  // maximal_prefix counts the bytes that could still begin a valid sequence, so the caller skips
  // exactly those on failure; it starts at 1 so a bad lead byte is skipped alone.
  maximal_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    // A sequence cut off by the end of the input fails with maximal_prefix covering the bytes
    // present: a trailing E2 82 gives 0 with prefix 2.
    if (i >= s.size()) return 0;
    const unsigned char c = b(i);
    // Only the second byte has the narrowed range; for lead 0xE0 the bytes E0 80 80 fail here at
    // i=1, leaving maximal_prefix 1.
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    maximal_prefix = i + 1;
  }
  return need;
}

// Each text includes the method and the following space; the root entry ends in a space, so "GET
// /x" does not match it.
struct Prefix {
  std::string_view text;
  Route route;
};

// Order matters: the first prefix that matches wins.
constexpr std::array kPrefixes{
    Prefix{"GET / ", Route::Page},
    Prefix{"GET /index.html", Route::Page},
    Prefix{"GET /favicon.ico", Route::IcoIcon},
    Prefix{"GET /favicon.png", Route::PngIcon},
    Prefix{"GET /assets/kestrune.png", Route::PngIcon},
    Prefix{"GET /manifest.json", Route::Manifest},
    Prefix{"GET /api/status", Route::Status},
    Prefix{"GET /api/games", Route::Games},
    Prefix{"POST /api/games/accept", Route::AcceptGame},
    Prefix{"POST /api/games/ignore", Route::IgnoreGame},
    Prefix{"POST /api/games/toggle", Route::ToggleGame},
    Prefix{"POST /api/detection", Route::Detection},
    Prefix{"POST /api/dns", Route::Dns},
    Prefix{"GET /api/daemon", Route::Daemon},
    Prefix{"POST /api/switch_egress", Route::SwitchEgress},
};

// Unicode White_Space, so the id ends where a whitespace character of any script begins.
std::size_t whitespace_length(std::string_view s) noexcept {
  // Tab through carriage return and space are one byte each; other ASCII bytes are never
  // whitespace, so only bytes at 0x80 and above are compared with kWide.
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0x80) return 0;
  static constexpr std::array<std::string_view, 19> kWide{
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Returns the byte length of the whole encoded character, so the caller knows exactly where the
  // whitespace starts.
  for (const auto w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Trailing '\r' is removed as well, so a value from a CRLF line carries no carriage return.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f(name, value) for each header line, from after the request line to the first empty
// line (or the end of the text), until f returns false. A bare '\n' ends a line too, as lenient
// clients send it.
template <typename F>
void for_each_header(std::string_view request, F f) {
  std::size_t pos = request.find('\n');
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1;
    pos = request.find('\n', start);
    const std::string_view line =
        request.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (line.empty() || line == "\r") return;  // where head_length() ends the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!f(line.substr(0, colon), trim(line.substr(colon + 1)))) return;
  }
}

}  // namespace

// Each invalid stretch becomes one replacement character, and the scan resumes after
// maximal_prefix bytes: E2 82 41 becomes the replacement character followed by 'A', because the
// 'A' is read again as its own sequence.
std::string request_text(std::span<const char> bytes) {
  const std::string_view in(bytes.data(), bytes.size());
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t prefix = 1;
    const std::size_t n = valid_sequence(in.substr(i), prefix);
    if (n == 0) {
      out += kReplacement;
      i += prefix;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

Route match_route(std::string_view request) noexcept {
  // Six bytes is the length of the shortest prefix, "GET / ", so shorter text cannot match any
  // entry.
  if (request.size() < 6) return Route::NotFound;
  for (const auto& p : kPrefixes) {
    if (request.starts_with(p.text)) return p.route;
  }
  return Route::NotFound;
}

bool read_enabled(std::string_view request) noexcept {
  // The phrase may sit in the path, a header or the body; any other value, or none, counts as
  // enabled.
  return request.find("enabled=false") == std::string_view::npos;
}

std::optional<std::string_view> read_game_id(std::string_view request) noexcept {
  const auto at = request.find("id=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = request.substr(at + 3);
  std::size_t end = 0;
  while (end < rest.size() && whitespace_length(rest.substr(end)) == 0) ++end;
  rest = rest.substr(0, end);
  return rest.substr(0, rest.find('&'));
}

bool request_allowed(std::string_view request, std::uint16_t port) {
  const std::string host_ip = fmt::format("127.0.0.1:{}", port);
  const std::string host_name = fmt::format("localhost:{}", port);
  const bool post = request.starts_with("POST ");
  bool allowed = true;
  for_each_header(request, [&](std::string_view name, std::string_view value) {
    if (iequals(name, "host")) {
      // A matching Host sets allowed back to true, so every repeated Host must match; the first
      // mismatch stops the walk and the result stays false.
      allowed = iequals(value, host_ip) || iequals(value, host_name);
    } else if (post && iequals(name, "origin")) {
      allowed = iequals(value, "http://" + host_ip) || iequals(value, "http://" + host_name);
    }
    return allowed;
  });
  return allowed;
}

std::optional<std::size_t> head_length(std::string_view received) noexcept {
  for (std::size_t nl = received.find('\n'); nl != std::string_view::npos; nl = received.find('\n', nl + 1)) {
    std::size_t next = nl + 1;
    // Both "\n\r\n" and "\n\n" end the head; "GET / HTTP/1.1\r\nHost: x\r\n\r\n" returns 27, the
    // whole text.
    if (next < received.size() && received[next] == '\r') ++next;
    if (next < received.size() && received[next] == '\n') return next + 1;
  }
  return std::nullopt;
}

std::optional<std::size_t> content_length(std::string_view head) noexcept {
  std::optional<std::size_t> length;
  for_each_header(head, [&](std::string_view name, std::string_view value) {
    if (!iequals(name, "content-length")) return true;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars accepts no sign or spaces; "12abc", an empty value or one too large for size_t
    // leaves length empty.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) length = n;
    // Only the first Content-Length header is read, whether valid or not.
    return false;
  });
  return length;
}

std::string response_head(BodyKind kind, std::size_t body_length) {
  switch (kind) {
    case BodyKind::Page:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
          body_length);
    case BodyKind::Manifest:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/manifest+json; charset=utf-8\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n",
          body_length);
    case BodyKind::IcoIcon:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon\r\nContent-Length: {}\r\nCache-Control: public, "
          "max-age=86400\r\nConnection: close\r\n\r\n",
          body_length);
    case BodyKind::PngIcon:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\nCache-Control: public, "
          "max-age=86400\r\nConnection: close\r\n\r\n",
          body_length);
    // JsonA declares charset=utf-8 and JsonB does not; the rest of the two heads is identical.
    case BodyKind::JsonA:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n",
          body_length);
    case BodyKind::JsonB:
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
          body_length);
  }
  return {};
}

std::string response(BodyKind kind, std::string_view body) {
  std::string out = response_head(kind, body.size());
  out.append(body);
  return out;
}

std::optional<std::string> static_response(Route route) {
  const auto embedded = [](BodyKind kind, std::string_view name) -> std::optional<std::string> {
    // A missing asset gives nothing, the same result as an API route.
    const auto asset = find_asset(name);
    if (!asset) return std::nullopt;
    return response(kind, asset->text());
  };
  switch (route) {
    case Route::Page:
      return embedded(BodyKind::Page, "index.html");
    case Route::IcoIcon:
      return embedded(BodyKind::IcoIcon, "favicon.ico");
    case Route::PngIcon:
      return embedded(BodyKind::PngIcon, "kestrune.png");
    case Route::Manifest:
      return embedded(BodyKind::Manifest, "manifest.json");
    case Route::NotFound:
      return std::string(kNotFoundResponse);
    default:
      return std::nullopt;
  }
}

}  // namespace kestrune::desktop
