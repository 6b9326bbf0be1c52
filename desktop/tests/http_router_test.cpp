/*
 * Checks the local page server's request handling as plain functions over raw request text: route
 * choice by prefix, the enabled switch and game id read from anywhere in the request, lossy UTF-8
 * decoding, response heads, static asset replies, the Host and Origin gate, and head and
 * Content-Length parsing. Each table case is fed in whole and the failing input is printed with
 * its result.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/assets.h"
#include "desktop/http_router.h"

namespace kestrune::desktop {
namespace {

// Matching is by prefix on the raw bytes, case-sensitive and for GET or POST only: a trailing
// space or /index.html marks the page, anything may follow a matched API path, and a GET to a
// POST-only path such as /api/dns is NotFound.
TEST(HttpRouter, PrefixTableInOrder) {
  struct Case {
    std::string request;
    Route route;
  };
  // "GET /" alone, or followed directly by a line end, does not match the page, which needs the
  // space after the slash.
  const Case cases[] = {
      {"", Route::NotFound},
      {"GET /", Route::NotFound},  // five bytes
      {"GET / ", Route::Page},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4545\r\n\r\n", Route::Page},
      {"GET /\r\n", Route::NotFound},
      {"GET /\n", Route::NotFound},
      {"GET /index.html HTTP/1.1\r\n\r\n", Route::Page},
      {"GET /index.htmlx", Route::Page},
      {"GET /foo HTTP/1.1\r\n\r\n", Route::NotFound},
      {"get / HTTP/1.1", Route::NotFound},
      {"HEAD / HTTP/1.1", Route::NotFound},
      {"GET /favicon.ico HTTP/1.1", Route::IcoIcon},
      {"GET /favicon.png HTTP/1.1", Route::PngIcon},
      {"GET /assets/kestrune.png HTTP/1.1", Route::PngIcon},
      {"GET /manifest.json HTTP/1.1", Route::Manifest},
      {"GET /api/status HTTP/1.1", Route::Status},
      {"GET /api/status?x=1 HTTP/1.1", Route::Status},
      {"GET /api/statusXYZ", Route::Status},
      {"GET /api/games HTTP/1.1", Route::Games},
      {"GET /api/games/accept", Route::Games},
      {"POST /api/games HTTP/1.1", Route::NotFound},
      {"POST /api/games/accept?id=x HTTP/1.1", Route::AcceptGame},
      {"POST /api/games/ignore?id=x HTTP/1.1", Route::IgnoreGame},
      {"POST /api/games/toggle?id=x HTTP/1.1", Route::ToggleGame},
      {"POST /api/detection?enabled=true HTTP/1.1", Route::Detection},
      {"POST /api/dns?enabled=true HTTP/1.1", Route::Dns},
      {"POST /api/dnsfoo", Route::Dns},
      {"GET /api/dns HTTP/1.1", Route::NotFound},
      {"GET /api/daemon HTTP/1.1", Route::Daemon},
      {"POST /api/daemon HTTP/1.1", Route::NotFound},
      {"POST /api/switch_egress HTTP/1.1", Route::SwitchEgress},
      {"POST /api/switch_egress/B HTTP/1.1", Route::SwitchEgress},
      {"GET /api/switch_egress HTTP/1.1", Route::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_route(c.request), c.route) << '"' << c.request << '"';
  }
}

// read_enabled is true unless enabled=false occurs anywhere, in query, header or body; the
// comparison is case-sensitive, so FALSE and 0 count as true, and falsey gives false because it
// begins with enabled=false.
TEST(HttpRouter, EnabledSwitchReadsWholeRequest) {
  struct Case {
    std::string request;
    bool enabled;
  };
  const Case cases[] = {
      {"POST /api/dns?enabled=true HTTP/1.1\r\n\r\n", true},
      {"POST /api/dns?enabled=false HTTP/1.1\r\n\r\n", false},
      {"POST /api/dns HTTP/1.1\r\n\r\n", true},
      {"POST /api/detection HTTP/1.1\r\nX-Flag: enabled=false\r\n\r\n", false},
      {"POST /api/detection HTTP/1.1\r\n\r\nenabled=false", false},
      {"POST /api/detection?enabled=FALSE HTTP/1.1", true},
      {"POST /api/detection?enabled=0 HTTP/1.1", true},
      {"POST /api/detection?enabled=falsey HTTP/1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_enabled(c.request), c.enabled) << c.request;
}

// The id starts after the first id= in the request, even inside pid=, and runs up to an ampersand,
// whitespace or line end; percent escapes are kept as written, an empty value is an empty id, and
// a request with no id= gives nullopt.
TEST(HttpRouter, GameIdIsTakenLiterally) {
  struct Case {
    std::string request;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"POST /api/games/accept HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /api/games/toggle?id=a%20b HTTP/1.1\r\n", "a%20b"},
      {"POST /api/games/toggle?id=cs2&x=1 HTTP/1.1", "cs2"},
      {"POST /api/games/toggle?id= HTTP/1.1", ""},
      {"POST /api/games/toggle?id=", ""},
      {"POST /api/games/toggle?id=abc", "abc"},
      {"POST /api/games/toggle?id=a\tb", "a"},
      {"POST /api/games/toggle?id=abc\r\nHost: x", "abc"},
      {"POST /api/games/toggle HTTP/1.1\r\nX-Id: 1\r\n\r\nid=from-body", "from-body"},
      {"POST /api/games/toggle?pid=7&id=x HTTP/1.1", "7"},  // the first "id=" wins
      {"POST /api/games/toggle?id=a\xC2\xA0" "b", "a"},     // no-break space is whitespace
      {"POST /api/games/toggle?id=jogo\xC3\xA9 HTTP/1.1", "jogo\xC3\xA9"},
  };
  // The returned view is copied into a string so it can be compared with the expected optional.
  for (const auto& c : cases) {
    const auto id = read_game_id(c.request);
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.id) << c.request;
  }
}

// Each invalid sequence becomes U+FFFD per maximal subpart: a cut-off but valid prefix such as E2
// 82 yields one, while a lead byte whose next byte is out of range, as in the overlong C0 AF or
// the surrogate ED A0 80, is replaced alone and each stray continuation byte after it gets its
// own. NUL bytes pass through unchanged.
TEST(HttpRouter, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // EF BF BD is U+FFFD encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", r},                              // truncated at the end
      {"\xE2\x82", r},                          // one maximal prefix, one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_text(std::span<const char>(c.bytes.data(), c.bytes.size())), c.text);
  }
}

// Every head ends with Connection: close and a blank line; icons add a one-day Cache-Control, and
// the two JSON kinds differ only in the charset parameter. response appends the body and uses its
// byte count as the length.
TEST(HttpRouter, HeadsAreByteExact) {
  EXPECT_EQ(response_head(BodyKind::Page, 12),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response_head(BodyKind::Manifest, 1),
            "HTTP/1.1 200 OK\r\nContent-Type: application/manifest+json; charset=utf-8\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(response_head(BodyKind::IcoIcon, 300),
            "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon\r\nContent-Length: 300\r\nCache-Control: public, "
            "max-age=86400\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response_head(BodyKind::PngIcon, 0),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 0\r\nCache-Control: public, "
            "max-age=86400\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response(BodyKind::JsonA, "[]"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n[]");
  EXPECT_EQ(response(BodyKind::JsonB, "{}"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

// Each static route's reply is the head for its kind, sized by the embedded asset's byte count,
// followed by that asset; a route answered from live state, such as Status, gives no static reply.
TEST(HttpRouter, StaticRoutesCarryTheEmbeddedFiles) {
  struct Case {
    Route route;
    BodyKind kind;
    std::string_view asset;
  };
  const Case cases[] = {
      {Route::Page, BodyKind::Page, "index.html"},
      {Route::IcoIcon, BodyKind::IcoIcon, "favicon.ico"},
      {Route::PngIcon, BodyKind::PngIcon, "kestrune.png"},
      {Route::Manifest, BodyKind::Manifest, "manifest.json"},
  };
  for (const auto& c : cases) {
    const auto asset = find_asset(c.asset);
    ASSERT_TRUE(asset) << c.asset;
    const auto reply = static_response(c.route);
    ASSERT_TRUE(reply) << c.asset;
    EXPECT_EQ(*reply, response_head(c.kind, asset->bytes.size()) + std::string(asset->text()));
  }
  EXPECT_EQ(static_response(Route::NotFound), std::string(kNotFoundResponse));
  EXPECT_FALSE(static_response(Route::Status));
}

TEST(HttpRouter, ForeignHostOrOriginIsRefused) {
  struct Case {
    std::string request;
    bool allowed;
  };
  const Case cases[] = {
      // curl and scripts without the headers, and the page itself.
      {"GET /api/status HTTP/1.1\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nAccept: */*\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nHost: localhost:4545\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nhost:LOCALHOST:4545  \r\n\r\n", true},
      {"POST /api/dns?enabled=true HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nOrigin: http://127.0.0.1:4545\r\n\r\n", true},
      {"POST /api/dns?enabled=true HTTP/1.1\r\nHost: localhost:4545\r\nOrigin: http://localhost:4545\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\nHost: 127.0.0.1:4545\n\n", true},
      // GET carries Origin for some fetches of the page; only POSTs change anything.
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nOrigin: http://evil.example\r\n\r\n", true},
      // A header-looking line in the body is not a header.
      {"POST /api/dns HTTP/1.1\r\nHost: 127.0.0.1:4545\r\n\r\nOrigin: http://evil.example", true},
      // DNS rebinding: the browser names the attacker's host.
      {"GET /api/status HTTP/1.1\r\nHost: rebind.evil.example:4545\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:45450\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nHost: evil.example\r\n\r\n", false},
      // Cross-origin simple POSTs from a visited page.
      {"POST /api/dns?enabled=true HTTP/1.1\r\nHost: 127.0.0.1:4545\r\nOrigin: https://evil.example\r\n\r\n", false},
      {"POST /api/switch_egress HTTP/1.1\r\nOrigin: null\r\n\r\n", false},
      {"POST /api/games/toggle?id=x HTTP/1.1\r\nORIGIN: http://127.0.0.1:4545.evil.example\r\n\r\n", false},
      {"POST /api/detection HTTP/1.1\r\nOrigin: http://127.0.0.1:4545/\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_allowed(c.request), c.allowed) << c.request;
  // The second argument replaces the expected port, so 4545 is then refused.
  EXPECT_TRUE(request_allowed("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 8080));
  EXPECT_FALSE(request_allowed("GET / HTTP/1.1\r\nHost: 127.0.0.1:4545\r\n\r\n", 8080));
}

// head_length counts up to and including the blank line that ends the head, which may be CRLF
// CRLF, LF LF or LF CRLF; for the first case 16 + 22 + 2 = 40. content_length matches the header
// name case-insensitively, trims blanks around the digits and rejects anything else.
TEST(HttpRouter, EndOfTheHeadAndContentLength) {
  struct Case {
    std::string received;
    std::optional<std::size_t> head;
    std::optional<std::size_t> body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4545\r\n\r\n", 40, std::nullopt},
      {"GET / HTTP/1.1\r\n\r\nrest", 18, std::nullopt},
      {"GET / HTTP/1.1\n\n", 16, std::nullopt},
      {"GET / HTTP/1.1\nHost: x\n\r\n", 25, std::nullopt},
      {"POST /api/dns HTTP/1.1\r\ncontent-LENGTH:  13 \r\n\r\nenabled=false", 48, 13},
      {"POST /api/dns HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 46, std::nullopt},
      // Not yet whole: a line of blanks is no end, nor is a lone line end at the start.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4545\r\n", std::nullopt, std::nullopt},
      {"GET / HTTP/1.1\r\n \r\nHost: evil.example\r\n", std::nullopt, std::nullopt},
      {"\r\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Only the head is passed, as a server would after head_length succeeds, so a Content-Length in
  // the body cannot count.
  for (const auto& c : cases) {
    EXPECT_EQ(head_length(c.received), c.head) << c.received;
    if (c.head) {
      EXPECT_EQ(content_length(std::string_view(c.received).substr(0, *c.head)), c.body) << c.received;
    }
  }
  // What looks like a header after the head's end is body, not a header.
  EXPECT_EQ(content_length("POST / HTTP/1.1\r\n\r\nContent-Length: 5"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::desktop
