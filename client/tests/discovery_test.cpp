/*
 * Tests the DNS TXT discovery code: building a TXT query, matching a reply to its query, and
 * reading the first string of the first TXT record from raw reply bytes. It also covers the
 * record's field grammar, resolving a node list, and lookup_txt against fake resolvers. Reply
 * bytes come from txt_response or are assembled by hand with header and append, so each case can
 * alter one byte of an otherwise valid message. Lookup tests time how long a silent resolver
 * delays the next one and check which error is reported when none answers.
 */
#include "client/discovery.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "tests/support/log_capture.h"

#include "base/log.h"

#include "base/bytes.h"
#include "client/tests/fake_resolver.h"
#include "client/tests/run_sync.h"

namespace kestrune::client {
namespace {

using testing::answer_with;
using testing::FakeResolver;
using testing::run_sync;
using testing::txt_response;
using Bytes = std::vector<std::uint8_t>;

// A reply header: id 0xA1B2, flags 0x8180 (a response with recursion desired and available, no
// error), one question, `answers` answer records with only the low byte written, and no authority
// or additional records.
Bytes header(std::uint16_t answers) { return {0xA1, 0xB2, 0x81, 0x80, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(answers), 0, 0, 0, 0}; }

void append(Bytes& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A port on 127.0.0.1 where nothing listens: sends there are refused.
base::SocketAddress closed_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The socket was bound with port 0, so the system picked a free port; reading it back and then
  // closing the socket leaves that port with no listener.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return base::SocketAddress::v4(0x7F000001, ntohs(sa.sin_port));
}

TEST(TxtQuery, BuildsQuestionForName) {
  // The header carries id 0xA1B2, flags 0x0100 (recursion desired) and one question, followed by
  // the name as length-prefixed labels ending in a zero byte, then type 0x0010 (TXT) and class
  // 0x0001 (IN).
  const Bytes expected = {0xA1, 0xB2, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                          6, 'r', 'e', 'l', 'a', 'y', 's', 8, 'k', 'e', 's', 't', 'r', 'u', 'n', 'e',
                          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(build_txt_query("relays.kestrune.example", 0xA1B2), expected);
  const auto other = build_txt_query("relays.kestrune.example", 0x0102);
  EXPECT_EQ(Bytes(other.begin(), other.begin() + 2), (Bytes{0x01, 0x02}));
  EXPECT_EQ(Bytes(other.begin() + 2, other.end()), Bytes(expected.begin() + 2, expected.end()));
}

TEST(TxtQuery, AnswerMustRepeatTheIdAndTheQuestion) {
  const auto query = build_txt_query("relays.kestrune.example", 0x5A5A);
  const auto good = txt_response(query, {"nodes=192.0.2.1:443"});
  const auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  // The last four bytes of the query are its type and class, so type_at + 1 and type_at + 3 are
  // their low bytes.
  const std::size_t type_at = query.size() - 4;
  struct Case {
    const char* name;
    Bytes answer;
    bool matches;
  };
  // Offset 13 is the first letter of the first label, after the 12-byte header and the length byte
  // 6, so "R" tests case-insensitive name comparison; offset 5 is the low byte of the question
  // count and offset 1 the low byte of the id.
  const std::vector<Case> cases = {
      {"same id and question", good, true},
      {"name in other case", with(13, 'R'), true},
      {"other id", with(1, 0x5B), false},
      {"other name", with(13, 's'), false},
      {"other type", with(type_at + 1, 0x01), false},
      {"other class", with(type_at + 3, 0x03), false},
      {"no question", with(5, 0), false},
      {"two questions", with(5, 2), false},
      {"cut inside the question", Bytes(good.begin(), good.begin() + 20), false},
      {"header only", Bytes(good.begin(), good.begin() + 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers_query(c.answer, query), c.matches);
  }
}

TEST(TxtAnswer, ReadsFirstStringOfFirstTxtRecord) {
  const auto query = build_txt_query("relays.kestrune.example", 0xA1B2);

  // Owner name spelled out, a CNAME before the TXT record, the TXT record's owner compressed.
  Bytes uncompressed = header(2);
  append(uncompressed, std::string_view(reinterpret_cast<const char*>(query.data() + 12), query.size() - 12));
  // A CNAME record owned by "x", TTL 60, whose 2-byte data is a pointer to offset 12, the
  // question's name.
  append(uncompressed, {1, 'x', 0, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0xC0, 0x0C});
  // The TXT record: owner compressed to a pointer to offset 12, TTL 60, and 4 data bytes holding
  // one string of length 3.
  append(uncompressed, {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 3});
  append(uncompressed, "abc");

  Bytes zero_answers = header(0);
  Bytes truncated = txt_response(query, {"nodes=192.0.2.1:443"});
  // Dropping the last three bytes cuts the record's string short of its declared length.
  truncated.resize(truncated.size() - 3);
  // A character-string claiming more bytes than its record holds, with another record behind
  // it whose bytes must not be read as part of the string.
  Bytes overlong = txt_response(query, {"abcd"});
  overlong[overlong.size() - 5] = 9;
  overlong[7] = 2;
  append(overlong, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 192, 0, 2, 1});

  struct Case {
    const char* name;
    Bytes answer;
    tl::expected<std::string, std::string> result;
  };
  // Invalid UTF-8 is expected to come back as U+FFFD (EF BF BD) for each bad byte or cut-off
  // sequence, and eleven bytes are one short of the 12-byte header.
  const std::vector<Case> cases = {
      {"compressed owner", txt_response(query, {"nodes=192.0.2.1:443;key=ab"}), "nodes=192.0.2.1:443;key=ab"},
      {"several strings", txt_response(query, {"first", "second"}), "first"},
      {"empty string", txt_response(query, {""}), ""},
      {"invalid UTF-8 replaced", txt_response(query, {"a\xFF" "b\xE2\x82"}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"other record first", uncompressed, "abc"},
      {"zero answers", zero_answers, tl::unexpected(std::string("No TXT answer returned"))},
      {"too short", Bytes(11, 0), tl::unexpected(std::string("Response too short"))},
      {"truncated record", truncated, tl::unexpected(std::string("TXT data not found in response"))},
      {"string longer than its record", overlong, tl::unexpected(std::string("TXT data not found in response"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_txt_answer(c.answer), c.result);
  }
}

TEST(TxtAnswer, SurvivesEveryTruncation) {
  const auto answer = txt_response(build_txt_query("a.example", 7), {"nodes=192.0.2.1:443", "more"});
  // Every proper prefix of a valid two-string reply must fail, from the empty span up to one byte
  // short.
  for (std::size_t n = 0; n < answer.size(); ++n) EXPECT_FALSE(parse_txt_answer(std::span(answer).first(n))) << n;
  EXPECT_EQ(parse_txt_answer(answer), "nodes=192.0.2.1:443");
}

TEST(RecordGrammar, FieldsAreRecognisedOnlyAtTheirStart) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> nodes;
    std::optional<std::string> key;
  };
  using V = std::vector<std::string>;
  // Fields are split at ";" and a field is recognised only when its name starts it. A leading
  // space hides it, the first occurrence wins, unknown fields such as ttl are ignored, a doubled
  // "nodes=" or "key=" prefix is read as one, and values are trimmed. A present but empty list
  // yields an empty vector, while a name without "=" yields nothing.
  const std::vector<Case> cases = {
      {"nodes=192.0.2.10:443, 192.0.2.20:4433 ;key=" + key, V{"192.0.2.10:443", "192.0.2.20:4433"}, key},
      {" nodes=192.0.2.10:443;key=" + key, std::nullopt, key},
      {"nodes=192.0.2.10:443; key=" + key, V{"192.0.2.10:443"}, std::nullopt},
      {"nodes=,, ,", V{}, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"ttl=60;nodes=nodes=192.0.2.1:1;key=key= abc ", V{"192.0.2.1:1"}, std::string("abc")},
      {"xnodes=192.0.2.1:1;nodes=192.0.2.2:2;nodes=192.0.2.3:3", V{"192.0.2.2:2"}, std::nullopt},
      {"nodes=", V{}, std::nullopt},
      {"nodes", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto nodes = nodes_of_record(c.text);
    ASSERT_EQ(nodes.has_value(), c.nodes.has_value());
    if (nodes) {
      EXPECT_EQ(split_list(*nodes), *c.nodes);
    }
    EXPECT_EQ(key_text_of_record(c.text), c.key);
  }
  EXPECT_EQ(games_of_record("games=cs2, dota2 ,,;nodes=x"), (V{"cs2", "dota2"}));
  EXPECT_FALSE(games_of_record("nodes=x; games=cs2"));
}

TEST(ResolveNodes, KeepsDistinctAddressesInOrderAndSkipsBadItems) {
  const kestrune::testing::LogCapture log;
  const auto got = run_sync(
      resolve_nodes("192.0.2.10:443, 192.0.2.20:4433,192.0.2.10:443,[2001:db8::1]:443,no-port,192.0.2.1:99999,:443"));
  std::vector<std::string> text;
  for (const auto& a : got) text.push_back(base::format_socket_address(a));
  EXPECT_EQ(text, (std::vector<std::string>{"192.0.2.10:443", "192.0.2.20:4433", "[2001:db8::1]:443"}));
  EXPECT_THAT(log.text(), ::testing::HasSubstr(
                             "WARN kestrune_client::discovery: Failed to resolve relay endpoint no-port: invalid socket address"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Failed to resolve relay endpoint 192.0.2.1:99999: "));
}

TEST(LookupTxt, SilentFirstResolverFallsThroughToSecond) {
  FakeResolver silent(nullptr);
  FakeResolver answering(answer_with("nodes=192.0.2.1:443"));
  const auto start = std::chrono::steady_clock::now();
  const auto text = run_sync(lookup_txt("relays.test.example",
                                        {.resolvers = {silent.address(), answering.address()},
                                         .timeout = std::chrono::milliseconds(300)}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "nodes=192.0.2.1:443");
  // At least the 300 ms timeout must pass, because the silent resolver is waited out before the
  // second one is asked.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  ASSERT_EQ(silent.queries().size(), 1u);
  ASSERT_EQ(answering.queries().size(), 1u);
  const auto sent = answering.queries()[0];
  // The query id is random, so the expected bytes are rebuilt with the id the resolver actually
  // received.
  const auto expected = build_txt_query("relays.test.example", base::load_be16(sent.data()));
  EXPECT_EQ(sent, expected);
}

TEST(LookupTxt, DrawsAFreshIdForEveryQuery) {
  FakeResolver answering(answer_with("nodes=192.0.2.1:443"));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(run_sync(lookup_txt("relays.test.example", {.resolvers = {answering.address()}})));
  }
  for (const auto& q : answering.queries()) ids.insert(base::load_be16(q.data()));
  // Four equal draws from 16 random bits happen once in 2^48 runs.
  EXPECT_GT(ids.size(), 1u);
}

TEST(LookupTxt, WaitsPastRepliesThatDoNotAnswerItsQuery) {
  // Each forgery comes first from the resolver's own address and port, as an off-path forger
  // who guessed the port would send it; the genuine answer follows.
  const auto forge = [](std::span<const std::uint8_t> query, std::size_t offset, std::uint8_t value) {
    auto forged = txt_response(query, {"nodes=203.0.113.66:443;key=" + std::string(64, 'f')});
    forged[offset] ^= value;
    return forged;
  };
  const auto forgeries = [&](std::span<const std::uint8_t> q) {
    const std::size_t type_at = q.size() - 4;
    // Each forgery flips one bit: the low byte of the id, the top bit of the id, the first name
    // letter, the type, or the class. All of them carry a different node and key, so accepting one
    // would show in the result.
    return std::vector<Bytes>{forge(q, 1, 0x01), forge(q, 0, 0x80), forge(q, 13, 0x01), forge(q, type_at + 1, 0x02),
                              forge(q, type_at + 3, 0x02)};
  };
  FakeResolver mixed(FakeResolver::RespondMany([&](std::span<const std::uint8_t> q) {
    auto replies = forgeries(q);
    replies.push_back(txt_response(q, {"nodes=192.0.2.1:443"}));
    return replies;
  }));
  EXPECT_EQ(run_sync(lookup_txt("relays.test.example", {.resolvers = {mixed.address()}})), "nodes=192.0.2.1:443");

  // With only forgeries, the lookup must keep ignoring them until its 200 ms timeout.
  FakeResolver forger{FakeResolver::RespondMany(forgeries)};
  EXPECT_EQ(run_sync(lookup_txt("relays.test.example",
                                {.resolvers = {forger.address()}, .timeout = std::chrono::milliseconds(200)})),
            tl::unexpected(std::string("Failed to resolve dynamic discovery DNS record for relays.test.example: Timeout")));
}

TEST(LookupTxt, ReportsLastErrorWhenNoResolverAnswers) {
  FakeResolver garbage([](std::span<const std::uint8_t>) { return Bytes{1, 2, 3}; });
  FakeResolver silent(nullptr);
  const auto name = "relays.test.example";
  const std::chrono::milliseconds fast(100);
  EXPECT_EQ(run_sync(lookup_txt(name, {.resolvers = {garbage.address()}, .timeout = fast})),
            tl::unexpected(std::string("Failed to resolve dynamic discovery DNS record for relays.test.example: "
                                       "Response too short")));
  // When no resolver answers, the error reported is the one from the last resolver tried: a
  // timeout after a refusal, or a refusal after a timeout.
  EXPECT_EQ(run_sync(lookup_txt(name, {.resolvers = {closed_port(), silent.address()}, .timeout = fast})),
            tl::unexpected(std::string("Failed to resolve dynamic discovery DNS record for relays.test.example: Timeout")));
  EXPECT_EQ(run_sync(lookup_txt(name, {.resolvers = {silent.address(), closed_port()}, .timeout = fast})),
            tl::unexpected(std::string("Failed to resolve dynamic discovery DNS record for relays.test.example: "
                                       "Connection refused")));
  // An empty resolver list reports that none responded.
  EXPECT_EQ(run_sync(lookup_txt(name, {.resolvers = {}, .timeout = fast})),
            tl::unexpected(std::string("Failed to resolve dynamic discovery DNS record for relays.test.example: "
                                       "No resolvers responded")));
}

TEST(LookupTxt, DefaultResolversAreTheFivePublicOnes) {
  std::vector<std::string> text;
  for (const auto& a : TxtLookupOptions{}.resolvers) text.push_back(base::format_socket_address(a));
  EXPECT_EQ(text, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "156.154.132.200:53",
                                            "156.154.133.200:53"}));
  EXPECT_EQ(TxtLookupOptions{}.timeout, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kestrune::client
