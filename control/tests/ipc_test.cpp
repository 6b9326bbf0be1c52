/*
 * Tests the control socket's JSON request decoder and response encoder. Every valid command must
 * decode to the expected variant and survive encode then decode. Each kind of malformed line must
 * produce its exact error text and line/column position. Deep nesting, array caps and duplicate
 * members are also checked, as is the response encoder's member order, its omission of absent
 * optionals, and its handling of non-finite numbers and non-UTF-8 text.
 */
#include "control/ipc.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::control {
namespace {

using R = IpcRequest;

// Covers each of the ten commands once.
TEST(IpcRequestDecode, AcceptsEveryCommandInAnyMemberOrder) {
  struct Case {
    std::string line;
    IpcRequest expected;
  };
  const Case cases[] = {
      {R"({"cmd":"PING"})", {R::Ping{}}},
      {R"({"cmd":"STATUS","extra":[1,{"x":null}]})", {R::Status{}}},
      {R"({"enabled":true,"cmd":"SET_DNS"})", {R::SetDns{true}}},
      {R"(  {"cmd" : "SET_OPTIMIZATION", "enabled" : false}  )", {R::SetOptimization{false}}},
      {R"({"cmd":"SYNC_ROUTES","ips":["198.51.100.7","0.0.0.0"]})",
       {R::SyncRoutes{{asio::ip::make_address_v4("198.51.100.7"), asio::ip::address_v4()}}}},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[27015,0,65535]})", {R::SyncGamePorts{{27015, 0, 65535}}}},
      {R"({"cmd":"SYNC_GAME_PIDS","pids":[1,4294967295]})", {R::SyncGamePids{{1, 4294967295u}}}},
      {R"({"cmd":"SAMPLE_PORTS","ports":[]})", {R::SamplePorts{}}},
      {R"({"cmd":"SWITCH_EGRESS"})", {R::SwitchEgress{}}},
      {R"({"cmd":"WATCH_GAMES","names":["cs2","quake3"]})", {R::WatchGames{{"cs2", "quake3"}}}},
      {R"({"cmd":"\u0050ING"})", {R::Ping{}}},
  };
  // Each case is also checked as a round trip: encode_request's output must decode to the same
  // request.
  for (const auto& c : cases) {
    auto decoded = decode_request(c.line);
    ASSERT_TRUE(decoded) << c.line << " -> " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.line;
    // What the desktop writes is what the daemon reads.
    auto again = decode_request(encode_request(c.expected));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, c.expected);
  }
}

// A position is the line and the count of characters read on that line up to the end of the
// offending token. For {"cmd":"SET_DNS","enabled":"yes"}, column 32 is the closing quote of "yes".
// A missing member is reported at the closing brace, a duplicate at the end of its value, and a
// newline starts the next line at column 0.
TEST(IpcRequestDecode, ErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Value errors name both what was found and what was expected. Numbers are range-checked against
  // the field: 65536 and -1 fail for ports, 4294967296 for pids. A fraction is a type error, as is
  // any IPv4 text that is not dotted decimal, including a hostname or an IPv6 address.
  const Case cases[] = {
      {"", "empty request, expected a JSON object at line 1 column 0"},
      {R"({"cmd":"SET_DNS"})", "missing member `enabled` at line 1 column 17"},
      {R"({"enabled":true})", "missing member `cmd` at line 1 column 16"},
      {R"({"cmd":"ping"})",
       "unknown command `ping`, expected one of `PING`, `STATUS`, `SET_DNS`, `SET_OPTIMIZATION`, `SYNC_ROUTES`, "
       "`SYNC_GAME_PORTS`, `SYNC_GAME_PIDS`, `SAMPLE_PORTS`, `SWITCH_EGRESS`, `WATCH_GAMES` at line 1 column 13"},
      {R"({"cmd":"SET_DNS","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {R"({"cmd":"SYNC_ROUTES","ips":["256.1.1.1"]})",
       "invalid IPv4 address \"256.1.1.1\", expected dotted decimal such as 198.51.100.7 at line 1 column 39"},
      {R"({"cmd":"SYNC_ROUTES","ips":["relay.example"]})",
       "invalid IPv4 address \"relay.example\", expected dotted decimal such as 198.51.100.7 at line 1 column 43"},
      {R"({"cmd":"SYNC_ROUTES","ips":["::1"]})",
       "invalid IPv4 address \"::1\", expected dotted decimal such as 198.51.100.7 at line 1 column 33"},
      {R"({"cmd":"SYNC_ROUTES","ips":[7]})", "invalid type: number 7, expected an IPv4 address string at line 1 column 29"},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[1,65536]})",
       "number out of range: 65536, expected a port number 0-65535 at line 1 column 41"},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[-1]})",
       "number out of range: -1, expected a port number 0-65535 at line 1 column 36"},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[1.5]})",
       "invalid type: number 1.5, expected a port number 0-65535 at line 1 column 37"},
      {R"({"cmd":"SYNC_GAME_PIDS","pids":[4294967296]})",
       "number out of range: 4294967296, expected a process id 0-4294967295 at line 1 column 42"},
      {R"({"cmd":"SYNC_GAME_PIDS","pids":5})",
       "invalid type: number 5, expected an array of process ids at line 1 column 32"},
      {R"({"cmd":"PING"} x)", "trailing characters after the request at line 1 column 16"},
      {R"({"cmd":"PING"}{"cmd":"PING"})", "trailing characters after the request at line 1 column 15"},
      {R"({"cmd":"PING")", "unexpected end of the request inside an object at line 1 column 13"},
      {R"({"cmd":"PING","cmd":"STATUS"})", "duplicate member `cmd` at line 1 column 28"},
      {R"(["PING"])", "invalid type: an array, expected an object with a \"cmd\" member at line 1 column 8"},
      {R"({"cmd":5})", "invalid type: number 5, expected a command name string at line 1 column 8"},
      {"{\"cmd\":\"PI\nNG\"}", "control character in a string at line 2 column 0"},
      {"{\n\"cmd\":\n\"PONG\"}", "unknown command `PONG`, expected one of `PING`, `STATUS`, `SET_DNS`, "
                                 "`SET_OPTIMIZATION`, `SYNC_ROUTES`, `SYNC_GAME_PORTS`, `SYNC_GAME_PIDS`, "
                                 "`SAMPLE_PORTS`, `SWITCH_EGRESS`, `WATCH_GAMES` at line 3 column 6"},
      {R"({"cmd":"PING","x":01})", "expected `,` or `}` at line 1 column 20"},
      {R"({"cmd":"PING","x":tru})", "expected a value at line 1 column 22"},
      {R"({"cmd":"\ud800"})", "lone high surrogate in a \\u escape at line 1 column 14"},
      {R"({"cmd":"WATCH_GAMES","names":[""]})",
       "invalid game name \"\", expected 1 to 64 bytes at line 1 column 32"},
      {R"({"cmd":"WATCH_GAMES","names":[7]})", "invalid type: number 7, expected a game name string at line 1 column 31"},
  };
  // Only the error text is compared, and it must match exactly.
  for (const auto& c : cases) {
    auto decoded = decode_request(c.line);
    ASSERT_FALSE(decoded) << c.line;
    EXPECT_EQ(decoded.error(), c.error) << c.line;
  }
}

// 100000 opening brackets would exhaust the stack in a recursive parser; the decoder must stop at
// its depth limit and report it.
TEST(IpcRequestDecode, DeepNestingIsAnErrorNotAStackOverflow) {
  const std::string line = R"({"cmd":"PING","x":)" + std::string(100000, '[');
  auto decoded = decode_request(line);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("nesting deeper than 128 levels"), std::string::npos) << decoded.error();
}

// kMaxArrayEntries entries are accepted, one more is rejected with the count in the error.
// Separately, the duplicate-member check must still work with thousands of members in one line.
TEST(IpcRequestDecode, ArraysAreCappedAndManyMembersAreCheckedForRepeats) {
  auto numbers = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
    return out;
  };
  auto at_cap = decode_request(R"({"cmd":"SYNC_GAME_PIDS","pids":[)" + numbers(kMaxArrayEntries) + "]}");
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(std::get<R::SyncGamePids>(at_cap->command).pids.size(), kMaxArrayEntries);
  // The cap is checked for both pids and ports arrays, each with 1025 numbers.
  for (const std::string name : {"pids", "ports"}) {
    const std::string cmd = name == "pids" ? "SYNC_GAME_PIDS" : "SAMPLE_PORTS";
    auto over = decode_request("{\"cmd\":\"" + cmd + "\",\"" + name + "\":[" + numbers(kMaxArrayEntries + 1) + "]}");
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("1025, at most 1024 are accepted"), std::string::npos) << over.error();
  }
  std::string ips;
  // i runs from 0 to kMaxArrayEntries inclusive, giving 1025 addresses, one over the cap.
  for (std::size_t i = 0; i <= kMaxArrayEntries; ++i) ips += std::string(i ? "," : "") + "\"198.51.100.7\"";
  EXPECT_FALSE(decode_request(R"({"cmd":"SYNC_ROUTES","ips":[)" + ips + "]}"));

  // As many members as fit in the longest line, the repeat only at the very end.
  std::string object = R"({"cmd":"PING")";
  // Members are added until the object is within 32 bytes of kMaxRequestLineBytes, leaving room
  // for the closing brace or for one repeated member.
  std::size_t members = 0;
  while (object.size() < kMaxRequestLineBytes - 32) object += ",\"m" + std::to_string(members++) + "\":0";
  EXPECT_TRUE(decode_request(object + "}"));
  // The repeated member "m0" comes last, so it is compared against every member seen before it.
  auto repeated = decode_request(object + ",\"m0\":1}");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("duplicate member `m0`"), std::string::npos) << repeated.error();
}

// Response members appear in their fixed order. Absent optionals are left out entirely, while
// empty but present ones are written.
TEST(IpcResponseEncode, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  IpcResponse pong{.status = "ok", .is_root = true, .message = "PONG"};
  EXPECT_EQ(encode_response(pong),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"message":"PONG"})");

  // routed_ips is present but empty, so it is written as []; message is absent and omitted.
  IpcResponse status{.optimization_active = true, .routed_ips = std::vector<std::string>{}};
  // Infinity and NaN have no JSON form and are written as null, direct_rtt_ms is written as null
  // because it is unset, and whole doubles such as 0 keep a fractional part, appearing as 0.0.
  status.multipath_stats = MultipathStatsReport{.route_a = "198.18.1.2:443",
                                                .route_b = "[2001:db8::1]:443",
                                                .rtt_a_ms = 12.5,
                                                .rtt_b_ms = std::numeric_limits<double>::infinity(),
                                                .rx_count_a = 7,
                                                .loss_b_pct = std::numeric_limits<double>::quiet_NaN(),
                                                .down_b = true,
                                                .egress = "B",
                                                .duplicating = true};
  EXPECT_EQ(encode_response(status),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":true,)"
            R"("multipath_stats":{"route_a":"198.18.1.2:443","route_b":"[2001:db8::1]:443","rtt_a_ms":12.5,)"
            R"("rtt_b_ms":null,"rx_count_a":7,"rx_count_b":0,"jitter_a_ms":0.0,"jitter_b_ms":0.0,)"
            R"("loss_a_pct":0.0,"loss_b_pct":null,"down_a":false,"down_b":true,"egress":"B",)"
            R"("direct_rtt_ms":null,"primary":"A","duplicating":true,"fec":false},"routed_ips":[]})");

  // The null direct_rtt_ms decodes back to nullopt, and the omitted message stays absent.
  auto back = decode_response(encode_response(status));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->multipath_stats);
  EXPECT_EQ(back->multipath_stats->route_b, "[2001:db8::1]:443");
  EXPECT_FALSE(back->multipath_stats->direct_rtt_ms);
  EXPECT_EQ(back->routed_ips, std::vector<std::string>{});
  EXPECT_FALSE(back->message);
}

// The message holds bytes that are not UTF-8; the encoded line must still keep the readable prefix
// and decode again.
TEST(IpcResponseEncode, InvalidTextInAMessageDoesNotBreakTheReply) {
  IpcResponse r{.status = "error", .message = std::string("Invalid command: \xff\xfe")};
  const std::string line = encode_response(r);
  EXPECT_NE(line.find("Invalid command: "), std::string::npos);
  EXPECT_TRUE(decode_response(line));
}

}  // namespace
}  // namespace kestrune::control
