/*
 * Covers session setup: picking the two relay endpoints from environment variables, then the DNS
 * TXT record, then built-in defaults; decoding 64-digit key text; finding the relay public key;
 * deriving session ids from the clock; and creating a MultipathClient with its two sockets and
 * timestamps. Resolver-backed cases start a FakeResolver serving one TXT string and point
 * discovery at it, while cases without a record pass no resolvers at all. Coroutine results come
 * from run_sync, and log output is checked through a capture.
 */
#include "client/session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/log_capture.h"

#include "base/log.h"
#include "client/multipath_client.h"
#include "client/redundancy_mode.h"
#include "client/tests/fake_resolver.h"
#include "client/tests/run_sync.h"

namespace kestrune::client {
namespace {

using testing::answer_with;
using testing::FakeResolver;
using testing::run_sync;

// Dereferences without a check, so only parsable text may be passed.
SocketAddress sa(std::string_view text) { return *base::parse_socket_address(text); }

using CapturedLog = kestrune::testing::LogCapture;

RelayDiscovery discovery_via(const std::vector<SocketAddress>& resolvers) {
  // An empty resolver list leaves discovery nothing to ask; the 200 ms timeout bounds each lookup.
  return {.record_name = "relays.test.example",
          .lookup = {.resolvers = resolvers, .timeout = std::chrono::milliseconds(200)}};
}

TEST(SelectRelayEndpoints, FollowsEnvironmentThenTxtThenDefaults) {
  const auto defaults = default_relay_endpoints();
  struct Case {
    const char* name;
    TunnelEnvironment env;
    std::optional<std::string> txt;  // record served by the fake resolver; nothing: no resolver
    RelayEndpoints expected;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"comma pair in A", {.relay_server_a = "192.0.2.1:5000,192.0.2.2:6000"}, std::nullopt,
       {sa("192.0.2.1:5000"), sa("192.0.2.2:6000")}, ""},
      {"comma pair with spaces", {.relay_server_a = " 192.0.2.1:5000 , 192.0.2.2:6000 ,x"}, std::nullopt,
       {sa("192.0.2.1:5000"), sa("192.0.2.2:6000")}, ""},
      {"both variables", {.relay_server_a = "192.0.2.1:5000", .relay_server_b = "[2001:db8::2]:6000"}, std::nullopt,
       {sa("192.0.2.1:5000"), sa("[2001:db8::2]:6000")}, ""},
      {"RELAY_SERVER alone", {.relay_server = "192.0.2.9:443"}, std::nullopt, {sa("192.0.2.9:443"), defaults.b}, ""},
      {"A before RELAY_SERVER", {.relay_server_a = "192.0.2.1:5000", .relay_server = "192.0.2.9:443"}, std::nullopt,
       {sa("192.0.2.1:5000"), defaults.b}, ""},
      {"unparsable B", {.relay_server_a = "192.0.2.1:5000", .relay_server_b = "relay-b"}, std::nullopt,
       {sa("192.0.2.1:5000"), defaults.b}, ""},
      {"bad half of a comma pair", {.relay_server_a = "192.0.2.1:5000,relay-b"}, "nodes=192.0.2.7:1,192.0.2.8:2",
       {sa("192.0.2.7:1"), sa("192.0.2.8:2")},
       "Discovered dynamic relay nodes from DNS TXT: Route A = 192.0.2.7:1, Route B = 192.0.2.8:2"},
      {"only B set", {.relay_server_b = "192.0.2.2:6000"}, "nodes=192.0.2.7:1, 192.0.2.8:2 ;key=x",
       {sa("192.0.2.7:1"), sa("192.0.2.8:2")}, ""},
      {"TXT with one node", {}, "key=x;nodes=192.0.2.7:1,192.0.2.7:1", {sa("192.0.2.7:1"), defaults.b},
       fmt::format("Discovered 1 dynamic relay node from DNS TXT: Route A = 192.0.2.7:1. Using default Route B = {}",
                   defaults.b)},
      {"TXT without nodes", {.relay_server_a = "not an address"}, "key=x", defaults,
       fmt::format("Using default dual-server relay routes: Route A = {}, Route B = {}", defaults.a, defaults.b)},
      {"TXT lookup fails", {}, std::nullopt, defaults, "Using default dual-server relay routes"},
  };
  // The environment settles the routes only when it yields a usable A; a comma pair with a bad
  // half, or B alone, falls through to the TXT record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeResolver> resolver;
    std::vector<SocketAddress> resolvers;
    if (c.txt) {
      resolver.emplace(answer_with(*c.txt));
      resolvers.push_back(resolver->address());
    }
    CapturedLog log;
    const auto got = run_sync(select_relay_endpoints(c.env, discovery_via(resolvers)));
    EXPECT_EQ(got, c.expected);
    const auto text = log.text();
    // An empty log_line matches any text, so those cases check only the configured-routes line.
    EXPECT_THAT(text, ::testing::HasSubstr(c.log_line));
    EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("INFO kestrune_client::session: Multipath routes configured: "
                                                       "Route A = {}, Route B = {}",
                                                       c.expected.a, c.expected.b)));
    // The record is consulted only when the environment gives no usable endpoints.
    if (resolver && c.log_line.empty()) {
      EXPECT_EQ(resolver->queries().size(), 1u);
    }
  }
}

TEST(DecodeKeyText, GroupsAreHexWithOptionalPlus) {
  std::string valid;
  // Bytes i * 7 for i below 32 stay under 256, giving 64 lower-case hex digits.
  for (int i = 0; i < 32; ++i) valid += fmt::format("{:02x}", i * 7);
  proto::Key valid_key{};
  for (int i = 0; i < 32; ++i) valid_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);

  std::string one_bad = valid;
  // Characters 6 and 7 form the fourth pair, so lenient decoding zeroes byte 3.
  one_bad.replace(6, 2, "zz");
  proto::Key one_bad_key = valid_key;
  one_bad_key[3] = 0;

  proto::Key fifteens{};
  fifteens.fill(15);
  std::string upper = valid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_ascii = valid;
  // Two UTF-8 bytes replace two digits, keeping the length at 64 bytes while no longer ASCII.
  non_ascii.replace(0, 2, "\xC3\xA9");

  struct Case {
    std::string name;
    std::string text;
    std::optional<proto::Key> lenient;
    std::optional<proto::Key> strict;
  };
  const std::vector<Case> cases = {
      {"64 hex digits", valid, valid_key, valid_key},
      {"upper case", upper, valid_key, valid_key},
      {"+f groups", [] { std::string s; for (int i = 0; i < 32; ++i) s += "+f"; return s; }(), fifteens, fifteens},
      {"one invalid pair", one_bad, one_bad_key, std::nullopt},
      {"sign after digit", std::string("f+") + valid.substr(2), [&] { auto k = valid_key; k[0] = 0; return k; }(),
       std::nullopt},
      {"minus", std::string("-1") + valid.substr(2), [&] { auto k = valid_key; k[0] = 0; return k; }(), std::nullopt},
      {"63 characters", valid.substr(1), std::nullopt, std::nullopt},
      {"65 characters", valid + "0", std::nullopt, std::nullopt},
      {"non-ASCII", non_ascii, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // true selects lenient decoding, where a bad pair becomes zero; strict decoding rejects the
    // whole text, and a wrong length fails in both.
    EXPECT_EQ(decode_key_text(c.text, true), c.lenient);
    EXPECT_EQ(decode_key_text(c.text, false), c.strict);
  }
}

TEST(RelayPublicKey, EnvironmentFirstThenStrictTxt) {
  const std::string hex(64, 'a');
  proto::Key aa{};
  aa.fill(0xAA);
  std::string env_bad = std::string(64, 'b');
  env_bad.replace(0, 2, "g0");
  proto::Key env_bad_key{};
  env_bad_key.fill(0xBB);
  env_bad_key[0] = 0;
  std::string txt_bad = hex;
  txt_bad.replace(10, 2, "xx");

  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> txt;
    std::optional<proto::Key> expected;
    bool txt_consulted;
  };
  // The environment key is decoded leniently and ends the search; the TXT key is decoded strictly
  // after a repeated key= prefix and surrounding spaces are stripped, and a space before key=
  // hides the field.
  const std::vector<Case> cases = {
      {"environment with one invalid pair", env_bad, "key=" + hex, env_bad_key, false},
      {"63 characters in the environment", hex.substr(1), "nodes=x;key=" + hex, aa, true},
      {"TXT key trimmed after repeated prefix", std::nullopt, "nodes=x;key=key=  " + hex + " ", aa, true},
      {"TXT key with invalid pair", std::nullopt, "key=" + txt_bad, std::nullopt, true},
      {"TXT key too short", std::nullopt, "key=" + hex.substr(2), std::nullopt, true},
      {"TXT key field not at its start", std::nullopt, "nodes=x; key=" + hex, std::nullopt, true},
      {"no record", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeResolver> resolver;
    std::vector<SocketAddress> resolvers;
    if (c.txt) {
      resolver.emplace(answer_with(*c.txt));
      resolvers.push_back(resolver->address());
    }
    EXPECT_EQ(run_sync(relay_public_key({.relay_public_key = c.env}, discovery_via(resolvers))), c.expected);
    if (resolver) {
      // The record is asked for exactly once whenever the environment gives no usable key.
      EXPECT_EQ(resolver->queries().size(), c.txt_consulted ? 1u : 0u);
    }
  }
}

TEST(SessionIdentity, SecondsXorNanosAnd1001BeforeEpoch) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch{};
  // Any time before the epoch maps to 1001.
  EXPECT_EQ(session_id_at(epoch - seconds(5)), 1001u);
  EXPECT_EQ(session_id_at(epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      seconds(1'700'000'000) + nanoseconds(123'456'789))),
            1'700'000'000u ^ 123'456'789u);
  // Seconds beyond 32 bits wrap: 2^32 + 5 s with zero nanoseconds gives 5.
  EXPECT_EQ(session_id_at(epoch + seconds((1LL << 32) + 5)), 5u);
  // Two keys from consecutive calls must differ.
  EXPECT_NE(initial_session_key(), initial_session_key());
}

TEST(MultipathClientNew, BindsTwoWildcardSocketsAndStampsTimes) {
  asio::io_context io;
  // The manual clock fixes now in microseconds, so all three stamps below equal its start value.
  auto clock = std::make_shared<ManualClock>(1'234'567'890'000'000ULL);
  proto::Key key{};
  key.fill(0x42);
  const auto a = sa("192.0.2.1:443");
  const auto b = sa("[::1]:4433");  // an IPv6 endpoint still gets an IPv4 socket, left unconnected
  auto client = MultipathClient::create(io.get_executor(), a, b, 1001, key,
                                        {.clock = clock, .redundancy = RedundancyMode::Adaptive});
  ASSERT_TRUE(client) << to_string(client.error());
  auto& c = **client;
  EXPECT_EQ(c.route_address(RouteId::A), a);
  EXPECT_EQ(c.route_address(RouteId::B), b);
  EXPECT_EQ(c.session_id(), 1001u);
  EXPECT_EQ(c.session_key(), key);
  EXPECT_EQ(c.egress(), RouteId::A);
  EXPECT_EQ(c.published_primary(), RouteId::A);
  EXPECT_EQ(c.redundancy_mode(), RedundancyMode::Adaptive);
  EXPECT_EQ(c.last_receive_us(), 1'234'567'890'000'000ULL);
  EXPECT_EQ(c.last_traffic_us(), 1'234'567'890'000'000ULL);
  EXPECT_EQ(c.last_egress_check_us(), 1'234'567'890'000'000ULL);
  EXPECT_EQ(c.clock_offset_us(), 0);
  // next_sequence hands out the current value and then advances, starting at 0.
  EXPECT_EQ(c.next_sequence(), 0u);
  EXPECT_EQ(c.next_sequence(), 1u);
  for (const RouteId r : {RouteId::A, RouteId::B}) {
    auto& s = c.socket(r);
    // Bound to the wildcard address; connecting to the relay may since have pinned the source.
    EXPECT_TRUE(s.local_endpoint().address().is_v4());
    EXPECT_NE(s.local_endpoint().port(), 0);
    EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK);
  }
  // Each route owns its own socket with its own ephemeral port.
  EXPECT_NE(c.socket(RouteId::A).local_endpoint().port(), c.socket(RouteId::B).local_endpoint().port());
  // Route B's IPv6 address cannot be reached from the IPv4 socket, so it stays unconnected.
  EXPECT_FALSE(c.route_connected(RouteId::B));

  // The redundancy mode comes from the environment unless given.
  ::setenv("KESTRUNE_REDUNDANCY", "fec", 1);
  // Without a redundancy option the mode is read from KESTRUNE_REDUNDANCY; it is unset before any
  // assertion so a failure cannot leak it into later tests.
  auto from_env = MultipathClient::create(io.get_executor(), a, b, 1, key);
  ::unsetenv("KESTRUNE_REDUNDANCY");
  ASSERT_TRUE(from_env);
  EXPECT_EQ((*from_env)->redundancy_mode(), RedundancyMode::Fec);
}

TEST(RedundancyMode, OnlyExactTextsCount) {
  const std::vector<std::pair<std::optional<std::string_view>, RedundancyMode>> cases = {
      {"adaptive", RedundancyMode::Adaptive}, {"ADAPTIVE", RedundancyMode::Adaptive},
      {"Adaptive", RedundancyMode::Off},      {"always", RedundancyMode::Always},
      {"ALWAYS", RedundancyMode::Always},     {"fec", RedundancyMode::Fec},
      {"FEC", RedundancyMode::Fec},           {"off", RedundancyMode::Off},
      {"", RedundancyMode::Off},              {std::nullopt, RedundancyMode::Off},
  };
  // Only all-lower or all-upper spellings are recognised; mixed case, empty or unset text gives
  // Off.
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_redundancy_mode(text), mode) << text.value_or("(unset)");
}

TEST(ClientError, DisplayTexts) {
  // Each kind prefixes its inner error's own text.
  EXPECT_EQ(to_string(ClientError::from_io(std::make_error_code(std::errc::connection_refused))),
            "I/O error: Connection refused");
  EXPECT_EQ(to_string(ClientError::protocol(proto::PacketError::buffer_too_short(3))),
            "Protocol error: " + proto::to_string(proto::PacketError::buffer_too_short(3)));
  EXPECT_EQ(to_string(ClientError::from_handshake(proto::HandshakeError::nonce_mismatch())),
            "Handshake error: " + proto::to_string(proto::HandshakeError::nonce_mismatch()));
  EXPECT_EQ(to_string(ClientError::handshake_timeout()), "Handshake timed out waiting for relay response");
  // RouteId formats as its bare letter.
  EXPECT_EQ(fmt::format("{}/{}", RouteId::A, RouteId::B), "A/B");
}

TEST(FormatDuration, RoundTripOrAbsent) {
  using namespace std::chrono_literals;
  // 42 500 µs prints as 42.5ms.
  EXPECT_EQ(format_duration_or_absent(42'500us), "42.5ms");
  EXPECT_EQ(format_duration_or_absent(std::nullopt), "absent");
}

}  // namespace
}  // namespace kestrune::client
