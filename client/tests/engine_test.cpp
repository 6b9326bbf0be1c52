// The multipath engine, the path monitor and the tunnel run against relays played by the test
// on loopback, with a hand-moved clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include "tests/support/log_capture.h"

#include "base/bytes.h"
#include "base/log.h"
#include "client/monitor.h"
#include "client/multipath_client.h"
#include "client/tunnel.h"
#include "client/tests/fake_relay.h"
#include "proto/fec.h"
#include "proto/handshake.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using testing::LoopbackRelay;
using ::testing::HasSubstr;
using ::testing::Not;

// Narrows nothing by default: the capture keeps lines down to the "debug" filter, which the engine
// and monitor tests rely on. The tunnel tests pass "info" instead.
struct CapturedLog : kestrune::testing::LogCapture {
  explicit CapturedLog(const char* filter = "debug") : LogCapture(filter) {}
};

// Copies the characters byte for byte, with no terminator, so "answer" is six bytes.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Two game servers used as datagram targets. The first one sent to becomes the primary target; the
// other then gets a secondary session of its own.
const SocketAddress kServer1 = SocketAddress::v4({198, 18, 9, 9}, 27015);
const SocketAddress kServer2 = SocketAddress::v4({198, 18, 9, 10}, 27015);

// Owns a copy of the received datagram. `marked` records whether a two-byte 'P','F' prefix was
// present and stripped before decoding.
struct Parsed {
  bool marked = false;
  proto::DecodedPacket packet;
  Bytes storage;
};

// Each test drives one io_context by hand on the test thread, with a ManualClock shared with the
// client that moves only when a test calls advance. Two loopback relays stand in for the routes.
class Engine : public ::testing::Test {
 protected:
  // Route A goes to relays_[0] and route B to relays_[1], with redundancy off.
  void SetUp() override { make_client(relays_[0].address(), relays_[1].address()); }
  // Can be called again inside a test, which replaces client_ on the same io_context and clock. A
  // 20 ms timeout and a single attempt make every handshake against the silent relays fail
  // quickly. The closing install_handshake on route A makes A the egress: untagged packets go out
  // there, and the other route gets the marker.
  void make_client(SocketAddress a, SocketAddress b, RedundancyMode mode = RedundancyMode::Off) {
    key_.fill(0x42);
    auto c = MultipathClient::create(io_.get_executor(), a, b, kSessionId, key_,
                                     {.clock = clock_,
                                      .redundancy = mode,
                                      .handshake_attempt_timeout = 20ms,
                                      .handshake_attempts = 1});
    // An ASSERT here only leaves this helper, so a test that follows would find client_ unset.
    ASSERT_TRUE(c);
    client_ = *c;
    client_->install_handshake(RouteId::A, key_);
  }
  LoopbackRelay& relay(RouteId r) { return relays_[route_index(r)]; }
  // The route sockets are connected to their relays, so a relay must send to this exact local port
  // for the engine to hear it.
  std::uint16_t client_port(RouteId r) { return client_->socket(r).local_endpoint().port(); }

  // Decodes what a relay received: the marker is stripped, the tag checked with `key`.
  static std::optional<Parsed> parse(const Bytes& datagram, const proto::Key& key) {
    // The marker is taken off only when at least two bytes start with 'P','F'. The remainder must
    // authenticate under `key`, otherwise nullopt. Tests use this to tell which key a packet was
    // sealed with.
    Parsed p;
    p.storage = datagram;
    if (p.storage.size() >= 2 && p.storage[0] == 'P' && p.storage[1] == 'F') {
      p.marked = true;
      p.storage.erase(p.storage.begin(), p.storage.begin() + 2);
    }
    auto d = proto::decode_packet(key, p.storage);
    if (!d) return std::nullopt;
    p.packet = *d;
    return p;
  }

  // Seals a packet the way a relay would. It uses the fixture key and kSessionId unless others are
  // given, and the timestamp defaults to the manual clock's wall time in microseconds. EXPECT
  // rather than ASSERT lets a failed encode continue with an empty vector (value_or(0)).
  Bytes packet(std::uint64_t seq, std::uint16_t flags, std::optional<SocketAddress> target, std::span<const std::uint8_t> payload,
               const proto::Key* key = nullptr, std::uint32_t sid = kSessionId,
               std::optional<std::uint64_t> timestamp_us = std::nullopt) {
    Bytes out(proto::kMaxPacketLen);
    auto n = proto::encode_packet(key ? *key : key_, sid, seq, timestamp_us.value_or(clock_->wall_us()), flags, target,
                                  payload, out);
    EXPECT_TRUE(n);
    out.resize(n.value_or(0));
    return out;
  }

  // The next datagram the engine hands out, or nothing within `timeout`.
  std::optional<ReceivedDatagram> recv(std::chrono::milliseconds timeout = 500ms) {
    // The recv branch and a timer race through operator||, and whichever completes first cancels
    // the other. index() 0 means the engine produced something first; an empty optional from it
    // still maps to nullopt.
    std::optional<ReceivedDatagram> got;
    bool done = false;
    auto task = [this, timeout]() -> asio::awaitable<std::optional<ReceivedDatagram>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
      auto r = co_await (client_->recv_deduplicated() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
      co_return std::nullopt;
    };
    // The completion handler runs on this thread inside run_one, so `got` and `done` need no
    // locking.
    asio::co_spawn(io_, task(), [&](std::exception_ptr, std::optional<ReceivedDatagram> r) {
      got = std::move(r);
      done = true;
    });
    // restart is needed because a previous run may have left the context stopped, and run_one
    // would then return at once without doing anything. Running one handler at a time is also what
    // makes the engine read its sockets here.
    io_.restart();
    while (!done) io_.run_one();
    return got;
  }

  // Arguments are the primary route, whether to duplicate on both routes, and whether to add
  // parity.
  void publish(RouteId primary, bool dup, bool fec) { client_->publish_policy(primary, dup, fec); }

  // Secondary session ids are derived from this id and a target address.
  static constexpr std::uint32_t kSessionId = 0x1234;
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::array<LoopbackRelay, 2> relays_;
  proto::Key key_{};
  std::shared_ptr<MultipathClient> client_;
};

// With duplication and parity off, only the primary route A carries traffic. The first send with a
// target binds that target as the primary one.
TEST_F(Engine, SendBindsThePrimaryAndAnnouncesSecondarySessions) {
  publish(RouteId::A, false, false);
  ASSERT_TRUE(client_->send(bytes_of("one"), kServer1));
  auto first = relay(RouteId::A).drain();
  ASSERT_EQ(first.size(), 1u);
  auto p = parse(first[0], key_);
  ASSERT_TRUE(p);
  // Route A is the egress set up by make_client, so its packet carries no marker.
  EXPECT_FALSE(p->marked);
  EXPECT_EQ(p->packet.header.session_id, kSessionId);
  EXPECT_EQ(p->packet.header.target, kServer1);
  EXPECT_EQ(client_->primary_target(), kServer1);
  EXPECT_TRUE(relay(RouteId::B).drain().empty()) << "route B is not in use";

  // The id comes from the primary session id and the target. The test requires its top bit to be
  // clear, and the derived key seals that session's data.
  const auto id = MultipathClient::secondary_id(kSessionId, kServer2);
  EXPECT_EQ(id & 0x8000'0000u, 0u);
  const auto key2 = proto::derive_secondary_key(key_, id);
  // Three announcements ride with the first three datagrams, then none within 10 s.
  for (int i = 0; i < 4; ++i) {
    // The clock does not move inside this loop. Sends 0 to 2 each arrive as two datagrams, the
    // SECONDARY_OPEN announcement under the primary key followed by the data, while send 3 arrives
    // alone. The announcement's 4-byte payload is the big-endian secondary id.
    ASSERT_TRUE(client_->send(bytes_of("two"), kServer2));
    auto got = relay(RouteId::A).drain();
    ASSERT_EQ(got.size(), i < 3 ? 2u : 1u) << "datagram " << i;
    if (i < 3) {
      auto open = parse(got[0], key_);
      ASSERT_TRUE(open);
      EXPECT_EQ(open->packet.header.flags, proto::FLAG_SECONDARY_OPEN);
      EXPECT_EQ(open->packet.header.session_id, kSessionId);
      ASSERT_EQ(open->packet.payload.size(), 4u);
      EXPECT_EQ(base::load_be32(open->packet.payload.data()), id);
    }
    auto data = parse(got.back(), key2);
    ASSERT_TRUE(data) << "the secondary session's packets carry its own key";
    EXPECT_EQ(data->packet.header.session_id, id);
  }
  // Ten seconds later the next send carries an announcement again: one open plus one data packet
  // makes two.
  clock_->advance(10s);
  ASSERT_TRUE(client_->send(bytes_of("two"), kServer2));
  EXPECT_EQ(relay(RouteId::A).drain().size(), 2u) << "re-announced after 10 s";
  // Without a target the primary session carries the datagram.
  ASSERT_TRUE(client_->send(bytes_of("none"), std::nullopt));
  // With no target the datagram goes out under the primary session and primary key.
  auto none = relay(RouteId::A).drain();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(parse(none[0], key_));
  // A new session key forgets the secondary sessions but keeps the primary target.
  client_->install_session_key(key_);
  EXPECT_EQ(client_->secondary_session_count(), 0u);
  EXPECT_EQ(client_->primary_target(), kServer1);
}

// Each send comes 1 ms after the previous one, so the last-use times are distinct and ordered,
// with server(0) the oldest. server(i) spreads i over the last two octets, giving distinct
// addresses.
TEST_F(Engine, TheLeastRecentlyUsedSecondaryIsEvicted) {
  publish(RouteId::A, false, false);
  ASSERT_TRUE(client_->send(bytes_of("p"), kServer1));
  const auto server = [](int i) { return SocketAddress::v4({198, 19, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 9000); };
  for (int i = 0; i < 1024; ++i) {
    clock_->advance(1ms);
    ASSERT_TRUE(client_->send(bytes_of("s"), server(i)));
  }
  // Drains the announcement and data datagrams of all 1024 sessions so they do not crowd later
  // reads.
  relay(RouteId::A).drain(5ms);
  EXPECT_EQ(client_->secondary_session_count(), 1024u);
  // An answer through server 1's session gives it a receive state (with its parity decoder).
  const auto id1 = *client_->secondary_id_for(server(1));
  const auto key1 = proto::derive_secondary_key(key_, id1);
  // Sealed under server 1's derived key and id, so the engine accepts it and creates a receive
  // state for that session.
  relay(RouteId::A).send_to_port(packet(1, 0, server(1), bytes_of("back"), &key1, id1), client_port(RouteId::A));
  ASSERT_TRUE(recv());
  EXPECT_EQ(client_->receive_state_count(), 1u);
  clock_->advance(1ms);
  // Per the assertions below, the receive above did not refresh server 1's use. Touching server(0)
  // therefore leaves server 1, last used at 2 ms, as the oldest.
  ASSERT_TRUE(client_->send(bytes_of("s"), server(0)));  // server 1 is now the least recently used
  clock_->advance(1ms);
  // A new target while 1024 sessions exist evicts exactly one session, the least recently used
  // one, and the count stays at 1024.
  ASSERT_TRUE(client_->send(bytes_of("s"), server(5000)));
  EXPECT_EQ(client_->secondary_session_count(), 1024u);
  EXPECT_TRUE(client_->secondary_id_for(server(0)));
  EXPECT_FALSE(client_->secondary_id_for(server(1)));
  EXPECT_TRUE(client_->secondary_id_for(server(5000)));
  EXPECT_EQ(client_->receive_state_count(), 0u) << "the evicted session's receive state goes with it";
  relay(RouteId::A).drain(5ms);
}

TEST_F(Engine, MarkerGoesOnlyToTheRelayThatIsNotTheEgress) {
  // The packet is encoded once and sent raw with send_on_route, so the relay's bytes can be
  // compared exactly with an expected copy.
  const Bytes pkt = packet(7, 0, kServer1, bytes_of("x"));
  // install_handshake moves the egress. For each egress, only the other route prefixes 'P','F'.
  for (const RouteId egress : {RouteId::A, RouteId::B}) {
    client_->install_handshake(egress, key_);
    for (const RouteId route : {RouteId::A, RouteId::B}) {
      ASSERT_TRUE(client_->send_on_route(route, pkt));
      auto got = relay(route).drain();
      ASSERT_EQ(got.size(), 1u);
      Bytes expected = pkt;
      if (route != egress) expected.insert(expected.begin(), {'P', 'F'});
      EXPECT_EQ(got[0], expected) << "egress " << to_string(egress) << ", route " << to_string(route);
    }
  }
  // A marked packet must still fit the wire.
  const Bytes big(1499, 0);
  // After the loop the egress is B, so route A would add the 2-byte marker: 1499 + 2 = 1501. That
  // is refused with invalid_argument, and the size appears in the message. On route B the same
  // 1499 bytes go unmarked and are accepted.
  auto refused = client_->send_on_route(RouteId::A, big);  // egress is B now
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::invalid_argument);
  EXPECT_THAT(refused.error().message(), HasSubstr("1501"));
  EXPECT_TRUE(client_->send_on_route(RouteId::B, big));
  relay(RouteId::B).drain();

  // One relay behind both routes: nothing is marked.
  make_client(relays_[0].address(), relays_[0].address());
  // Both routes point at relays_[0], so route B is not marked even though A is the egress.
  client_->install_handshake(RouteId::A, key_);
  ASSERT_TRUE(client_->send_on_route(RouteId::B, pkt));
  auto got = relays_[0].drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pkt);
}

TEST_F(Engine, DuplicationSendsOneSequenceNumberOnBothRoutes) {
  // Parity is asked for here but, per the comment below, not produced while duplicating. One send
  // goes out on both routes with the same sequence number, and B's copy is marked because A is the
  // egress.
  publish(RouteId::A, true, true);
  ASSERT_TRUE(client_->send(bytes_of("dup"), kServer1));
  auto a = relay(RouteId::A).drain();
  auto b = relay(RouteId::B).drain();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  auto pa = parse(a[0], key_);
  auto pb = parse(b[0], key_);
  ASSERT_TRUE(pa && pb);
  EXPECT_FALSE(pa->marked);
  EXPECT_TRUE(pb->marked);
  EXPECT_EQ(pa->packet.header.seq, pb->packet.header.seq);

  // Parity only when sending once: the fourth datagram is followed by a parity packet.
  publish(RouteId::B, false, true);
  // With route B primary and no duplication, four datagrams fill a parity group. Nothing reaches
  // route A, even though it is still the egress. The parity packet takes the next sequence number,
  // one past the fourth datagram's.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client_->send(bytes_of("fec"), kServer1));
  EXPECT_TRUE(relay(RouteId::A).drain().empty());
  auto fec = relay(RouteId::B).drain();
  ASSERT_EQ(fec.size(), 5u);
  auto parity = parse(fec[4], key_);
  ASSERT_TRUE(parity);
  EXPECT_EQ(parity->packet.header.flags, proto::FLAG_PARITY);
  EXPECT_EQ(parity->packet.header.seq, parse(fec[3], key_)->packet.header.seq + 1);
}

TEST_F(Engine, ReceiveDropsDuplicatesStrangersAndForgeries) {
  CapturedLog log;
  // The same sealed packet, seq 5, arrives on both routes. The first copy is delivered and the
  // second is dropped by its sequence number.
  const auto data = packet(5, 0, kServer1, bytes_of("answer"));
  relay(RouteId::A).send_to_port(data, client_port(RouteId::A));
  relay(RouteId::B).send_to_port(data, client_port(RouteId::B));
  auto got = recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, bytes_of("answer"));
  EXPECT_EQ(got->target, kServer1);
  EXPECT_FALSE(recv(100ms)) << "the copy from the other route is a duplicate";
  EXPECT_THAT(log.text(), HasSubstr("Discarded duplicate incoming response packet seq=5"));

  // Sealed with the right key but for session 999, then one sealed with a foreign key, then seven
  // junk bytes. None of them is delivered.
  relay(RouteId::A).send_to_port(packet(6, 0, kServer1, bytes_of("x"), nullptr, 999), client_port(RouteId::A));
  proto::Key other{};
  other.fill(7);
  relay(RouteId::A).send_to_port(packet(7, 0, kServer1, bytes_of("x"), &other), client_port(RouteId::A));
  relay(RouteId::A).send_to_port(Bytes(7, 0x4B), client_port(RouteId::A));
  EXPECT_FALSE(recv(100ms));
  EXPECT_THAT(log.text(), HasSubstr("Discarded packet for unknown session 999"));
  EXPECT_THAT(log.text(), HasSubstr("Discarded unauthenticated return packet: "));
  // Each route counted exactly one packet: A the original seq 5, B its duplicate. So duplicates
  // are counted, while the unknown session, the forgery and the junk are not.
  EXPECT_EQ(client_->received(RouteId::A), 1u);
  EXPECT_EQ(client_->received(RouteId::B), 1u);
}

// Each route socket is connected to its relay: whatever any other sender puts on the wire, a
// packet it could only have copied included, the kernel drops before the engine sees it.
TEST_F(Engine, RouteSocketsHearOnlyTheirOwnRelay) {
  // A stranger and relay B both send to socket A, and neither packet is counted or logged. That
  // shows the kernel dropped them before the engine could see them.
  CapturedLog log;
  EXPECT_TRUE(client_->route_connected(RouteId::A));
  EXPECT_TRUE(client_->route_connected(RouteId::B));
  LoopbackRelay stranger;
  stranger.send_to_port(packet(5, 0, kServer1, bytes_of("from a stranger")), client_port(RouteId::A));
  relay(RouteId::B).send_to_port(packet(6, 0, kServer1, bytes_of("from the other relay")), client_port(RouteId::A));
  EXPECT_FALSE(recv(100ms));
  EXPECT_EQ(client_->received(RouteId::A), 0u);
  relay(RouteId::A).send_to_port(packet(7, 0, kServer1, bytes_of("from its relay")), client_port(RouteId::A));
  auto got = recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, bytes_of("from its relay"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Discarded")));
}

// A relay that is not up answers with ICMP port unreachable, which a connected socket reports
// on its next call: the next datagram still leaves, and the receive side reads on.
TEST_F(Engine, ARefusingRelayDoesNotCostTheNextDatagram) {
  // The relay is built and destroyed in this scope, so its port is released and nothing listens
  // there afterwards.
  std::uint16_t closed_port = 0;
  {
    LoopbackRelay gone;
    closed_port = gone.address().port;
  }
  // Route A points at the released port, while route B is a live relay.
  make_client(SocketAddress::v4(0x7F000001, closed_port), relays_[1].address());
  // Duplication makes every send try both routes, so route A's refusals come back while route B
  // keeps working.
  publish(RouteId::A, true, false);
  for (int i = 0; i < 3; ++i) {
    // The result is not checked because an error reported on route A may surface in this call.
    // Only route B's count matters below.
    client_->send(bytes_of("game"), kServer1);
    std::this_thread::sleep_for(20ms);  // the port unreachable arrives in between
  }
  EXPECT_EQ(relay(RouteId::B).drain().size(), 3u) << "route B carried every datagram";
  // Even after the ICMP errors, a direct send on route A still succeeds.
  const auto sent = client_->send_to_relay(RouteId::A, bytes_of("still sent"));
  EXPECT_TRUE(sent) << sent.error().message();
  std::this_thread::sleep_for(20ms);
  // Reading continues on route B, so the receive loop did not stop over route A's errors.
  relay(RouteId::B).send_to_port(packet(8, 0, kServer1, bytes_of("answer")), client_port(RouteId::B));
  EXPECT_TRUE(recv());
}

TEST_F(Engine, AFloodOfForgeriesLogsABoundedNumberOfLines) {
  // Two hundred packets sealed under a foreign key, each with a fresh sequence number, so none is
  // dropped as a duplicate.
  CapturedLog log;
  proto::Key other{};
  other.fill(7);
  for (std::uint64_t seq = 1; seq <= 200; ++seq) {
    relay(RouteId::A).send_to_port(packet(seq, 0, kServer1, bytes_of("x"), &other), client_port(RouteId::A));
  }
  // A genuine packet after them on the same socket: once it is out, every forgery was handled.
  relay(RouteId::A).send_to_port(packet(500, 0, kServer1, bytes_of("real")), client_port(RouteId::A));
  // The genuine packet follows the 200 forgeries on the same socket and is read after them, so by
  // the time it is delivered every forgery has been handled.
  ASSERT_TRUE(recv(2s));
  const std::string text = log.text();
  std::size_t lines = 0;
  // Counts occurrences of the discard line. It must appear at least once, but no more than
  // LogLimiter's default burst.
  for (auto at = text.find("Discarded unauthenticated return packet"); at != std::string::npos;
       at = text.find("Discarded unauthenticated return packet", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, base::LogLimiter::kDefaultBurst) << text;
}

TEST_F(Engine, ProbeAnswersAreCountedAndMatched) {
  // Probe 40 is registered at the current time and answered 3 ms later.
  client_->probe_window(RouteId::A).add_probe(40, clock_->now());
  clock_->advance(3ms);
  // The 15-byte answer holds the id at offset 7. It is counted as received but records no reply.
  // Only the 16-byte answer, with the id at offset 8, is matched, which gives replies = 1 and a
  // smoothed RTT of exactly 3000 µs.
  Bytes short_answer(15, 0);
  base::store_be64(short_answer.data() + 7, 40);
  relay(RouteId::A).send_to_port(packet(1, proto::FLAG_PROBE, std::nullopt, short_answer), client_port(RouteId::A));
  Bytes answer(16, 0);
  base::store_be64(answer.data() + 8, 40);
  relay(RouteId::A).send_to_port(packet(2, proto::FLAG_PROBE, std::nullopt, answer), client_port(RouteId::A));
  EXPECT_FALSE(recv(100ms)) << "probe answers are not game datagrams";
  EXPECT_EQ(client_->received(RouteId::A), 2u);
  const auto s = client_->route_stats(RouteId::A);
  EXPECT_EQ(s.replies, 1u) << "the 15-byte answer is counted but not recorded";
  EXPECT_EQ(s.smoothed_rtt_us, 3000u);
}

TEST_F(Engine, LostAnswersAreRebuiltFromParity) {
  // The encoder returns a parity block only once the fourth member is added (seq 13). That block
  // is sealed as seq 14 with FLAG_PARITY and no target of its own, because the members' target
  // goes into the block through target6_of.
  proto::FecEncoder encoder;
  std::vector<Bytes> packets;
  std::optional<Bytes> parity;
  for (std::uint64_t seq = 10; seq < 14; ++seq) {
    const auto payload = bytes_of("answer " + std::to_string(seq));
    // The second group's members carry no target: a rebuilt one has none either.
    const std::optional<SocketAddress> target = kServer1;
    packets.push_back(packet(seq, 0, target, payload));
    if (auto block = encoder.add(seq, proto::target6_of(target), payload)) {
      parity = packet(14, proto::FLAG_PARITY, std::nullopt, *block);
    }
  }
  ASSERT_TRUE(parity);
  const auto port = client_port(RouteId::A);
  // 11 lost; parity after the last member: the parity packet itself yields the rebuilt one.
  for (int i : {0, 2, 3}) relay(RouteId::A).send_to_port(packets[i], port);
  // Members 10, 12 and 13 plus the parity block leave one gap, so seq 11 is rebuilt as the parity
  // packet arrives and delivered last. Its target comes from the block, kServer1.
  relay(RouteId::A).send_to_port(*parity, port);
  std::vector<std::string> order;
  while (auto got = recv(100ms)) {
    order.emplace_back(got->payload.begin(), got->payload.end());
    EXPECT_EQ(got->target, kServer1);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("answer 10", "answer 12", "answer 13", "answer 11"));
  EXPECT_EQ(client_->rebuilt_count(), 1u);

  // Parity before the last member, which then completes the group: the rebuilt packet waits
  // in the queue behind it. Its members had no target.
  proto::FecEncoder encoder2;
  // A fresh encoder starts a new group of four, 20 to 23, with no target, so target6_of yields
  // zero.
  packets.clear();
  for (std::uint64_t seq = 20; seq < 24; ++seq) {
    const auto payload = bytes_of("late " + std::to_string(seq));
    packets.push_back(packet(seq, 0, std::nullopt, payload));
    if (auto block = encoder2.add(seq, proto::target6_of(std::nullopt), payload)) {
      parity = packet(24, proto::FLAG_PARITY, std::nullopt, *block);
    }
  }
  // When the parity block arrives, only 20 and 21 are in and two members are missing. Once 23
  // arrives only 22 is missing, so 22 is rebuilt and delivered after 23.
  for (int i : {0, 1}) relay(RouteId::A).send_to_port(packets[i], port);
  relay(RouteId::A).send_to_port(*parity, port);
  relay(RouteId::A).send_to_port(packets[3], port);
  order.clear();
  while (auto got = recv(100ms)) {
    order.emplace_back(got->payload.begin(), got->payload.end());
    EXPECT_FALSE(got->target) << "a zero target6 is no target";
  }
  EXPECT_THAT(order, ::testing::ElementsAre("late 20", "late 21", "late 23", "late 22"));
}

TEST_F(Engine, HandshakeResponsesGoToTheInboxWhileOneRuns) {
  // While an inbox is set, a handshake response goes to it instead of to recv. It arrives with the
  // route it came on and its bytes unchanged.
  auto [sender, receiver] = make_inbound_queue(io_.get_executor());
  client_->set_handshake_inbox(sender);
  Bytes response = packet(0, proto::FLAG_HANDSHAKE_RESPONSE, std::nullopt, Bytes(48, 1));
  relay(RouteId::B).send_to_port(response, client_port(RouteId::B));
  // recv is used only to run the context so the engine reads the socket. It must time out empty.
  EXPECT_FALSE(recv(100ms));
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, RouteId::B);
  EXPECT_EQ(got->bytes, response);
  // Clears the inbox for the rest of the test.
  client_->set_handshake_inbox(std::nullopt);
}

TEST_F(Engine, StatsReportRoutesAndPublishedFlags) {
  // Egress and primary are independent. The handshake on B makes B the egress, while the published
  // policy keeps A as the primary, with parity on and no duplication.
  client_->install_handshake(RouteId::B, key_);
  publish(RouteId::A, false, true);
  const auto s = client_->stats();
  EXPECT_EQ(s.route_a, relays_[0].address());
  EXPECT_EQ(s.route_b, relays_[1].address());
  EXPECT_TRUE(s.egress_is_b);
  EXPECT_FALSE(s.primary_is_b);
  EXPECT_FALSE(s.duplicating);
  EXPECT_TRUE(s.fec);
}

// A full send buffer is waited out only on a thread that says it may wait (the outbound
// worker's); on any other, possibly a runtime thread, the send fails at once. The reader makes
// room 60 ms later, well within the wait.
TEST(SendDatagram, WaitsForRoomOnlyWhereAllowed) {
  // Runs once on a thread with no wait permission and once with one, each time on a fresh
  // nonblocking datagram socketpair.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "waiting allowed" : "runtime thread");
    int fds[2];
    // Nonblocking AF_UNIX datagram pair. Writing fills the send side until send fails, and errno
    // must then be EAGAIN.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    const Bytes datagram(64, 0x4B);
    while (::send(fds[0], datagram.data(), datagram.size(), 0) >= 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    // Frees room 60 ms after the send starts, by draining everything queued without blocking.
    std::thread reader([fd = fds[1]] {
      std::this_thread::sleep_for(60ms);
      std::array<std::uint8_t, 64> sink{};
      while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
    });
    // The permission object exists on this thread during the send only when `allowed` is true.
    std::optional<SendWaitAllowed> may_wait;
    if (allowed) may_wait.emplace();
    // With permission the call waits until the reader makes room and then succeeds. Without it,
    // the call returns resource_unavailable_try_again at once.
    const auto sent = detail::send_datagram(fds[0], datagram, nullptr);
    // Joined before the checks so the reader has finished with fds[1] before both ends are closed.
    reader.join();
    if (allowed) {
      EXPECT_TRUE(sent) << sent.error().message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), std::errc::resource_unavailable_try_again);
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// --- the monitor -------------------------------------------------------------------------------

class Monitor : public Engine {
 protected:
  // Runs exactly one monitor tick to completion on the test thread, restarting the context as recv
  // does.
  void run_tick(PathMonitor& m) {
    bool done = false;
    asio::co_spawn(io_, m.tick(), [&](std::exception_ptr) { done = true; });
    io_.restart();
    while (!done) io_.run_one();
  }
  // Without the relay's public key the monitor is given no key to handshake with, and
  // NoRepairWithoutTheRelayKey shows it then attempts no repair.
  PathMonitor monitor(bool with_key = true) {
    return PathMonitor(client_, MonitorOptions{.relay_public = with_key ? std::optional(relay_key_.public_key)
                                                                        : std::nullopt});
  }
  // Discards whatever a tick sent, waiting up to 5 ms per relay, so it does not show up in later
  // reads.
  void drain_relays() {
    for (auto& r : relays_) r.drain(5ms);
  }
  // A fresh key pair per fixture. The relays never answer with it, so every repair handshake times
  // out after 20 ms.
  proto::StaticKeyPair relay_key_ = proto::generate_static_keypair();
};

TEST_F(Monitor, HeartbeatCarriesTheParityWishOnBothRoutes) {
  // With parity published, the heartbeat goes out on both routes with one sequence number and
  // FLAG_PROBE. Its payload is the single byte 1, and route B's copy is marked.
  auto m = monitor(false);
  publish(RouteId::A, false, true);
  m.send_heartbeat();
  auto a = relay(RouteId::A).drain();
  auto b = relay(RouteId::B).drain();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  auto pa = parse(a[0], key_);
  auto pb = parse(b[0], key_);
  ASSERT_TRUE(pa && pb);
  EXPECT_TRUE(pb->marked);
  EXPECT_EQ(pa->packet.header.flags, proto::FLAG_PROBE);
  EXPECT_EQ(Bytes(pa->packet.payload.begin(), pa->packet.payload.end()), Bytes{1});
  EXPECT_EQ(pa->packet.header.seq, pb->packet.header.seq);
}

TEST_F(Monitor, IdleSecondarySessionsArePrunedAfterFiveMinutes) {
  CapturedLog log;
  auto m = monitor(false);
  publish(RouteId::A, false, false);
  ASSERT_TRUE(client_->send(bytes_of("p"), kServer1));
  ASSERT_TRUE(client_->send(bytes_of("s"), kServer2));
  const auto id = *client_->secondary_id_for(kServer2);
  // Carries the secondary's id but is sealed under the primary key, so it is not delivered.
  relay(RouteId::A).send_to_port(packet(3, 0, kServer2, bytes_of("back"), nullptr, id), client_port(RouteId::A));
  EXPECT_FALSE(recv(100ms)) << "the secondary's key differs from the primary key";
  const auto key2 = proto::derive_secondary_key(key_, id);
  // Sealed under the derived key, so it is accepted and creates the receive state. The clock has
  // not moved, so this marks the session's last use at time zero.
  relay(RouteId::A).send_to_port(packet(4, 0, kServer2, bytes_of("back"), &key2, id), client_port(RouteId::A));
  ASSERT_TRUE(recv());
  EXPECT_EQ(client_->receive_state_count(), 1u);
  // At 299 s of idleness the tick keeps the session. At 330 s the next tick removes it along with
  // its receive state and logs the target.
  clock_->advance(299s);
  run_tick(m);
  EXPECT_EQ(client_->secondary_session_count(), 1u);
  clock_->advance(31s);
  run_tick(m);
  EXPECT_EQ(client_->secondary_session_count(), 0u);
  EXPECT_EQ(client_->receive_state_count(), 0u);
  EXPECT_THAT(log.text(), HasSubstr(fmt::format("Pruning idle secondary session {} for target 198.18.9.10:27015", id)));
  EXPECT_THAT(log.text(), HasSubstr("Pruned 1 idle secondary session(s) from client memory"));
  drain_relays();
}

// Relays that never answer: each repair rule shows itself by its log lines and its failed
// handshake, and the first rule that applies is the only one run.
TEST_F(Monitor, RepairRulesInOrder) {
  // Each case gives the log line of the rule it expects and the failed-handshake line that
  // follows. The last case expects neither.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;
    const char* outcome;
  };
  // Registers probe 999999 and records its reply at the same instant. The rules below then treat
  // that route as answering ("B is healthy").
  auto answer_route = [this](RouteId r) {
    auto& w = client_->probe_window(r);
    w.add_probe(999999, clock_->now());
    record_probe_reply(w, 999999, clock_->now());
  };
  const std::vector<Case> cases = {
      {"idle egress check",
       [this] { clock_->advance(61s); },
       "No game traffic for 61s: checking which relay is the better egress", "Egress check failed: Handshake timed out"},
      {"urgent failover",
       [&] {
         // Only B has answered, so after 900 ms route A, the egress, is reported down while B is
         // healthy.
         clock_->advance(900ms);
         answer_route(RouteId::B);
       },
       "Egress relay A is DOWN while B is healthy: triggering urgent fast failover",
       "Urgent fast failover failed: Handshake timed out"},
      {"both routes down",
       [this] { clock_->advance(900ms); },
       "Egress relay A is DOWN and so is B: redoing the handshake with both relays",
       "Re-handshake failed: Handshake timed out"},
      {"silence",
       [&] {
         // Both routes answer and game traffic flows, yet nothing has come back from the relays
         // for 7.25 s, which is the time reported.
         clock_->advance(7250ms);
         answer_route(RouteId::A);
         answer_route(RouteId::B);
         ASSERT_TRUE(client_->send(bytes_of("traffic"), kServer1));
       },
       "Relay silent for 7.25s: redoing the handshake", "Re-handshake failed: Handshake timed out"},
      {"healthy", [] {}, nullptr, nullptr},
  };
  // clock_ is shared and never reset, so the advances add up across cases. Each case builds a new
  // client and monitor, so the idle and silence times are measured from that client's creation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_client(relays_[0].address(), relays_[1].address());
    auto m = monitor();
    CapturedLog log;
    c.arrange();
    run_tick(m);
    const auto text = log.text();
    for (const char* line : {"No game traffic", "triggering urgent fast failover", "redoing the handshake with both",
                             "Relay silent for"}) {
      // For each of the four rule markers, the full expected line must appear if it contains that
      // marker; otherwise the marker must be absent. A passing case therefore shows at most one
      // rule, and the healthy case none.
      if (c.expected && std::string_view(c.expected).find(line) != std::string_view::npos) {
        EXPECT_THAT(text, HasSubstr(c.expected));
      } else {
        EXPECT_THAT(text, Not(HasSubstr(line)));
      }
    }
    if (c.outcome) {
      EXPECT_THAT(text, HasSubstr(c.outcome));
    }
    drain_relays();
  }
}

// The relay's clock runs ahead of or behind the player's: packets carry the relay's time, but
// silence and idleness are measured on the player's own clock.
TEST_F(Monitor, SilenceAndIdlenessIgnoreTheRelayClockOffset) {
  // Runs the same timeline with the relay's clock 10 s ahead and 10 s behind. The same log lines
  // must appear both times.
  for (const auto offset : {10s, -10s}) {
    SCOPED_TRACE(fmt::format("relay clock offset {}s", offset.count()));
    make_client(relays_[0].address(), relays_[1].address());
    // Answers carry timestamps on the relay's clock, as relay_timestamp_us reports it, so the
    // offset shows up in every answer below.
    client_->set_clock_offset_us(std::chrono::duration_cast<std::chrono::microseconds>(offset).count());
    auto m = monitor();
    const auto answer_both_routes = [&] {
      for (const RouteId r : {RouteId::A, RouteId::B}) {
        auto& w = client_->probe_window(r);
        w.add_probe(999999, clock_->now());
        record_probe_reply(w, 999999, clock_->now());
      }
    };
    std::uint64_t seq = 1;
    const auto answer_from_relay = [&] {
      relay(RouteId::A).send_to_port(
          packet(seq++, 0, kServer1, bytes_of("answer"), nullptr, kSessionId, client_->relay_timestamp_us()),
          client_port(RouteId::A));
      // This ASSERT returns only from the lambda, and the timeline goes on.
      ASSERT_TRUE(recv());
    };

    // Traffic both ways a moment ago: no rule applies.
    ASSERT_TRUE(client_->send(bytes_of("traffic"), kServer1));
    // A send at t, then a relay answer and probe replies at t+1s: the tick finds no silence and no
    // idleness.
    clock_->advance(1s);
    answer_from_relay();
    answer_both_routes();
    {
      CapturedLog log;
      run_tick(m);
      EXPECT_THAT(log.text(), Not(HasSubstr("redoing the handshake")));
      EXPECT_THAT(log.text(), Not(HasSubstr("No game traffic")));
    }

    // Six seconds without a packet from the relays, while both routes still count as up.
    clock_->advance(6s);
    // Game traffic goes out at t+7s and the probes answer, but the last relay packet was at t+1s.
    // The tick reports exactly 6 s of silence.
    ASSERT_TRUE(client_->send(bytes_of("traffic"), kServer1));
    answer_both_routes();
    {
      CapturedLog log;
      run_tick(m);
      EXPECT_THAT(log.text(), HasSubstr("Relay silent for 6s: redoing the handshake"));
    }
    drain_relays();

    // A minute without game traffic, the relays answering all along.
    clock_->advance(61s);
    // At t+68s the relay answers again, so there is no silence. The last game send was at t+7s,
    // which gives 61 s without game traffic.
    answer_from_relay();
    answer_both_routes();
    {
      CapturedLog log;
      run_tick(m);
      EXPECT_THAT(log.text(), HasSubstr("No game traffic for 61s: checking which relay is the better egress"));
      EXPECT_THAT(log.text(), Not(HasSubstr("Relay silent")));
    }
    drain_relays();
  }
}

TEST_F(Monitor, NoRepairWithoutTheRelayKey) {
  // With no relay key, 61 s of idleness produces no handshake attempt, and no log line mentions a
  // handshake.
  auto m = monitor(false);
  CapturedLog log;
  clock_->advance(61s);
  run_tick(m);
  EXPECT_THAT(log.text(), Not(HasSubstr("handshake")));
  drain_relays();
}

// --- the tunnel run ----------------------------------------------------------------------------

class FakeInterceptor final : public Interceptor, public std::enable_shared_from_this<FakeInterceptor> {
 public:
  // Queues a datagram for the engine's outbound reader and wakes it.
  void push(Bytes payload, SocketAddress destination) {
    {
      std::lock_guard lock(mutex_);
      outbound_.push_back({std::move(payload), destination});
    }
    changed_.notify_all();
  }
  // With nothing to read, the reader waits until there is, or until the shutdown: the outbound
  // worker then holds on to the interceptor until the shutdown has happened.
  tl::expected<std::optional<OutboundDatagram>, std::error_code> read_outbound(std::span<std::uint8_t> buffer) override {
    // Waits at most 5 s for a datagram or the shutdown. Either a timeout or a shutdown with
    // nothing queued returns nullopt. Otherwise the oldest datagram is copied into the caller's
    // buffer and its length and destination are reported.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [this] { return !outbound_.empty() || shut_down; });
    if (outbound_.empty()) return std::nullopt;
    auto [payload, to] = std::move(outbound_.front());
    outbound_.pop_front();
    std::copy(payload.begin(), payload.end(), buffer.begin());
    return OutboundDatagram{payload.size(), to};
  }
  struct Injected {
    Bytes payload;
    SocketAddress server;
    std::thread::id thread;
  };
  tl::expected<void, std::error_code> inject_inbound(std::span<const std::uint8_t> payload,
                                                     const SocketAddress& server) override {
    {
      // Records the payload, the server and the calling thread, so a test can tell which thread
      // wrote into the device.
      std::lock_guard lock(mutex_);
      injected_.push_back({{payload.begin(), payload.end()}, server, std::this_thread::get_id()});
    }
    changed_.notify_all();
    return {};
  }
  // The first datagram written into the device, waiting up to `timeout` for it.
  std::optional<Injected> first_injected(std::chrono::milliseconds timeout) {
    // Returns a copy of the first injected datagram, or nullopt if none arrived within the
    // timeout.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !injected_.empty(); });
    if (injected_.empty()) return std::nullopt;
    return injected_.front();
  }
  void shutdown() override {
    // Counts the shared owners at the moment of shutdown, before the flag is set and any waiting
    // reader is released.
    holders_at_shutdown = weak_from_this().use_count();
    {
      std::lock_guard lock(mutex_);
      shut_down = true;
    }
    changed_.notify_all();
  }
  // Atomic because the shutdown may happen on the run's thread while the test thread reads the
  // flag.
  std::atomic<bool> shut_down{false};
  // Who held the interceptor when it was shut down: the engine tasks hold it while they run.
  std::atomic<long> holders_at_shutdown{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Bytes, SocketAddress>> outbound_;
  std::vector<Injected> injected_;
};

// Two lowercase hex digits per key byte, the form relay_public_key takes in the environment.
std::string hex(const proto::Key& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

TEST(TunnelRun, CarriesOnlyPublicDestinationsAndStopsInOrder) {
  // The relays never answer, so the run starts without a session and logs that the handshake is
  // retried in the background.
  CapturedLog log("info");
  LoopbackRelay relay_a, relay_b;
  const auto relay_key = proto::generate_static_keypair();
  asio::io_context io;
  auto slot = std::make_shared<ClientSlot>();
  auto probe = std::make_shared<DirectRttProbe>();
  auto tun = std::make_shared<FakeInterceptor>();
  auto [stop_sender, stop_receiver] = make_stop_signal(io.get_executor());
  TunnelOptions options;
  options.environment = TunnelEnvironment{.relay_server_a = format_socket_address(relay_a.address()),
                                          .relay_server_b = format_socket_address(relay_b.address()),
                                          .relay_public_key = hex(relay_key.public_key)};
  // Redundancy Always duplicates from the start, so relay A sees game datagrams without any policy
  // being published.
  options.client = {.redundancy = RedundancyMode::Always, .handshake_attempt_timeout = 20ms, .handshake_attempts = 1};
  options.make_interceptor = [tun] { return tl::expected<std::shared_ptr<Interceptor>, std::string>(tun); };
  bool direct_started = false;
  // Marks that the run started the daemon's direct RTT monitor, then waits an hour. It can only
  // end because the run cancels it at the stop.
  options.direct_rtt_monitor = [&](std::shared_ptr<DirectRttProbe>) -> asio::awaitable<void> {
    direct_started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  bool finished = false;
  asio::co_spawn(io, run_tunnel(std::move(stop_receiver), slot, probe, options), [&](std::exception_ptr) { finished = true; });
  // The context runs on its own thread here, so the test polls the shared slot and relays with
  // real time.
  std::thread runner([&] { io.run(); });

  // One 5 s deadline covers both waits: the client's publication and the first game datagram.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!slot->get() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slot->get());
  // Only the public destination may be tunneled. The private one must never reach a relay.
  tun->push(bytes_of("private"), SocketAddress::v4({192, 168, 1, 1}, 27015));
  tun->push(bytes_of("public"), kServer1);
  // Duplicating from the start: both relays see the datagram (and heartbeats).
  bool seen = false;
  // An unmarked packet carrying the 6-byte "public" payload has exactly kHeaderLen + 6 bytes.
  // "private" would be 7 bytes and a heartbeat 1, so the size identifies the datagram.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (auto d = relay_a.receive(50ms); d && d->size() == proto::kHeaderLen + 6) seen = true;
  }
  EXPECT_TRUE(seen);
  {
    // The probe was told the public destination's address, that of kServer1.
    auto t = probe->latest();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->address.to_string(), "198.18.9.9");
  }
  // Set by the test so the stop can be seen resetting it to zero.
  probe->rtt_us = 1234;
  // Every activity of the run holds the interceptor by now; the shutdown comes before any of
  // them lets go of it.
  std::this_thread::sleep_for(50ms);
  // The device's owners while the run is active. At the shutdown the count must still be the same,
  // so no task released it before the shutdown.
  const long holders_while_running = tun.use_count();
  stop_sender.send();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(direct_started);
  EXPECT_TRUE(tun->shut_down);
  // After the stop the run has finished, called the monitor, shut the device down, emptied the
  // slot and cleared the probe's target and RTT.
  EXPECT_EQ(tun->holders_at_shutdown.load(), holders_while_running);
  EXPECT_FALSE(slot->get());
  EXPECT_FALSE(probe->latest());
  EXPECT_EQ(probe->rtt_us.load(), 0u);
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("Starting Kestrune L3 Interceptor and Multipath tunnel..."));
  EXPECT_THAT(text, HasSubstr("Noise IK handshake failed: Handshake timed out waiting for relay response. Retrying in the background."));
  EXPECT_THAT(text, HasSubstr("Kestrune L3 Interceptor and Multipath tunnel stopped."));
}

// A run against two relays that never answer, with `tun` as its device.
TunnelOptions options_with_silent_relays(const LoopbackRelay& a, const LoopbackRelay& b,
                                         std::shared_ptr<FakeInterceptor> tun) {
  // The key is freshly generated and known to no relay, so the handshake cannot succeed, and
  // redundancy is off.
  TunnelOptions options;
  options.environment = TunnelEnvironment{.relay_server_a = format_socket_address(a.address()),
                                          .relay_server_b = format_socket_address(b.address()),
                                          .relay_public_key = hex(proto::generate_static_keypair().public_key)};
  options.client = {.redundancy = RedundancyMode::Off, .handshake_attempt_timeout = 20ms, .handshake_attempts = 1};
  options.make_interceptor = [tun] { return tl::expected<std::shared_ptr<Interceptor>, std::string>(tun); };
  return options;
}

// Two silent relays, a fake device and the options of a run between them.
struct SilentRelaysRun {
  // Declared before `options` so the relays and `tun` exist when options_with_silent_relays reads
  // them; members are built in declaration order.
  LoopbackRelay relay_a, relay_b;
  asio::io_context io;
  std::shared_ptr<ClientSlot> slot = std::make_shared<ClientSlot>();
  std::shared_ptr<FakeInterceptor> tun = std::make_shared<FakeInterceptor>();
  TunnelOptions options = options_with_silent_relays(relay_a, relay_b, tun);

  // Runs the context until the run has published its client, for at most 5 s.
  auto wait_for_client() {
    // Runs the context in 10 ms slices on the calling thread until the slot holds a client or 5 s
    // pass.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!slot->get() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    return slot->get();
  }
};

// A stop that arrives while the run waits on the network ends it there: the client is never
// published and the device never made, so a newer run keeps both.
TEST(TunnelRun, StopDuringStartUpEndsTheRunWhereItIs) {
  // In the discovery case the resolver is a relay that never answers. In the other case the relays
  // never answer the handshake. Both waits are set to 20 s, far beyond the 3 s given after the
  // stop.
  struct Case {
    const char* name;
    bool discovery;  // no relays in the environment: the TXT lookup, which nobody answers
  };
  for (const Case c : {Case{"discovery", true}, Case{"first handshake", false}}) {
    SCOPED_TRACE(c.name);
    CapturedLog log("info");
    LoopbackRelay relay_a, relay_b, resolver;
    asio::io_context io;
    auto slot = std::make_shared<ClientSlot>();
    auto probe = std::make_shared<DirectRttProbe>();
    auto tun = std::make_shared<FakeInterceptor>();
    int devices = 0;
    TunnelOptions options;
    if (!c.discovery) {
      options.environment = TunnelEnvironment{.relay_server_a = format_socket_address(relay_a.address()),
                                              .relay_server_b = format_socket_address(relay_b.address()),
                                              .relay_public_key = hex(proto::generate_static_keypair().public_key)};
    } else {
      options.environment = TunnelEnvironment{};
    }
    options.discovery.lookup.resolvers = {resolver.address()};
    options.discovery.lookup.timeout = 20s;
    options.client = {.redundancy = RedundancyMode::Off, .handshake_attempt_timeout = 20s, .handshake_attempts = 1};
    // Counts device creations. Zero after the stop shows the run never reached that step.
    options.make_interceptor = [&devices, tun] {
      ++devices;
      return tl::expected<std::shared_ptr<Interceptor>, std::string>(tun);
    };
    auto [stop_sender, stop_receiver] = make_stop_signal(io.get_executor());
    bool finished = false;
    asio::co_spawn(io, run_tunnel(std::move(stop_receiver), slot, probe, options),
                   [&](std::exception_ptr) { finished = true; });
    // The run is waiting once its first question reached the network.
    auto& first_listener = c.discovery ? resolver : relay_a;
    // Any datagram reaching the first listener means the run is now waiting on the network.
    // receive(0ms) only polls.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool asked = false;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
      io.run_for(10ms);
      asked = first_listener.receive(0ms).has_value();
    }
    ASSERT_TRUE(asked);
    // restart clears the stopped state left by run_for, and the run then has 3 s to finish, well
    // short of the 20 s waits.
    stop_sender.send();
    io.restart();
    io.run_for(3s);
    EXPECT_TRUE(finished) << "the run went on past the stop";
    EXPECT_FALSE(slot->get());
    EXPECT_EQ(devices, 0);
    EXPECT_THAT(log.text(), Not(HasSubstr("Noise IK handshake")));
  }
}

// The daemon's direct round-trip monitor may end on its own; the tunnel runs on until stopped.
TEST(TunnelRun, ADirectMonitorThatReturnsLeavesTheTunnelRunning) {
  // The silent-relay run, with a direct monitor that returns at once.
  SilentRelaysRun world;
  auto& [relay_a, relay_b, io, slot, tun, options] = world;
  auto probe = std::make_shared<DirectRttProbe>();
  bool direct_ended = false;
  options.direct_rtt_monitor = [&](std::shared_ptr<DirectRttProbe>) -> asio::awaitable<void> {
    direct_ended = true;
    co_return;
  };
  auto [stop_sender, stop_receiver] = make_stop_signal(io.get_executor());
  bool finished = false;
  asio::co_spawn(io, run_tunnel(std::move(stop_receiver), slot, probe, options), [&](std::exception_ptr) { finished = true; });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!direct_ended && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(direct_ended);
  // 300 ms after the monitor returned the run is still going, its client published and its device
  // up. Only the stop ends it.
  io.run_for(300ms);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(slot->get());
  EXPECT_FALSE(tun->shut_down);
  stop_sender.send();
  io.run_for(2s);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(tun->shut_down);
}

// An answer is written into the device by the thread that read it from the relay, never handed
// to the runtime's threads: with the runtime busy elsewhere, or waiting for a core, the answer
// would wait with it.
TEST(TunnelRun, AnswersReachTheDeviceWithoutTheRuntime) {
  // The run starts with no direct monitor set.
  SilentRelaysRun world;
  auto& [relay_a, relay_b, io, slot, tun, options] = world;
  auto [stop_sender, stop_receiver] = make_stop_signal(io.get_executor());
  bool finished = false;
  asio::co_spawn(io, run_tunnel(std::move(stop_receiver), slot, std::make_shared<DirectRttProbe>(), options),
                 [&](std::exception_ptr) { finished = true; });
  auto client = world.wait_for_client();
  ASSERT_TRUE(client);
  // Running 50 ms more gets the run past publishing its client, so the device exists when the
  // answer arrives.
  io.run_for(50ms);  // the run is past publishing its client and has its device

  // A game server's answer under the session key, as relay A returns it.
  Bytes answer(proto::kMaxPacketLen);
  // Sealed exactly as relay A would send it: the client's session key and id, seq 1, the relay
  // timestamp and kServer1 as the target.
  const auto key = client->session_key();
  const auto n = proto::encode_packet(key, client->session_id(), 1, client->relay_timestamp_us(), 0, kServer1,
                                      bytes_of("answer"), answer);
  ASSERT_TRUE(n);
  answer.resize(*n);
  // The first datagram from the client's socket A, most likely a heartbeat, reveals the port the
  // answer must go to, because the socket hears only relay A.
  const auto heartbeat = relay_a.receive_from(1s);  // tells which port the client's socket A has
  ASSERT_TRUE(heartbeat);
  relay_a.send_to_port(answer, heartbeat->from_port);

  // The runtime is not run while the answer travels: only a thread of the tunnel's own can
  // deliver it now.
  const auto injected = tun->first_injected(2s);
  // The context is not run between the send and this wait. Delivery therefore happened on a thread
  // of the tunnel's own, which differs from the test thread.
  ASSERT_TRUE(injected) << "the answer waited for the runtime";
  EXPECT_EQ(injected->payload, bytes_of("answer"));
  EXPECT_EQ(injected->server, kServer1);
  EXPECT_NE(injected->thread, std::this_thread::get_id());

  // Stopped only after the checks, with the context run again so the run can finish.
  stop_sender.send();
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(finished);
}

// The starter's handle: the run's end can be awaited after the stop, and a never-started task
// counts as ended.
TEST(TunnelRun, TheStarterAwaitsTheEndOfTheRun) {
  // start_tunnel returns the handle, and the slot shows when the run is up.
  SilentRelaysRun world;
  auto& [relay_a, relay_b, io, slot, tun, options] = world;
  auto task = std::make_shared<TunnelTask>(start_tunnel(io.get_executor(), slot, std::make_shared<DirectRttProbe>(), options));
  ASSERT_TRUE(world.wait_for_client());

  bool ended = false;
  bool device_down_at_end = false;
  // Beside the run, the device is held by the test and its copy of the options, and by the
  // coroutine below.
  const long holders_outside_the_run = 3;
  // Stops the run, waits for its end, and then requires the device to be shut down and held by the
  // three outside owners only. That means the run had released all its references by the time
  // ended() resumed.
  auto await_end = [](std::shared_ptr<TunnelTask> t, std::shared_ptr<FakeInterceptor> device, long outside,
                      bool& down) -> asio::awaitable<void> {
    t->stop();
    co_await t->ended();
    down = device->shut_down && device.use_count() == outside;
  };
  asio::co_spawn(io, await_end(task, tun, holders_outside_the_run, device_down_at_end),
                 [&](std::exception_ptr) { ended = true; });
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(device_down_at_end);
  EXPECT_FALSE(slot->get());

  bool idle_ended = false;
  // A default-built task has no run. Its ended() must complete at once, within the 100 ms the
  // context is given.
  auto idle = std::make_shared<TunnelTask>();
  asio::co_spawn(io, idle->ended(), [&](std::exception_ptr) { idle_ended = true; });
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(idle_ended);
}

TEST(TunnelRun, RefusesToRunWithoutTheRelayKeyAndStopsWhenTheSenderGoes) {
  CapturedLog log("info");
  asio::io_context io;
  auto slot = std::make_shared<ClientSlot>();
  auto probe = std::make_shared<DirectRttProbe>();
  TunnelOptions options;
  // Relay addresses are given but no public key. Discovery is tried at a resolver that never
  // answers and gives up after 50 ms.
  options.environment = TunnelEnvironment{.relay_server_a = "127.0.0.1:9,127.0.0.1:10"};
  options.discovery.lookup.resolvers = {SocketAddress::v4(0x7F000001, 9)};  // nothing answers there
  options.discovery.lookup.timeout = 50ms;
  auto [sender, receiver] = make_stop_signal(io.get_executor());
  bool finished = false;
  asio::co_spawn(io, run_tunnel(std::move(receiver), slot, probe, options), [&](std::exception_ptr) { finished = true; });
  // Nothing stops the run here; it must end by itself within 5 s, refuse to start, and leave no
  // client in the slot.
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(slot->get());
  EXPECT_THAT(log.text(), HasSubstr("No relay public key (RELAY_PUBLIC_KEY or the key= field of the "));
  EXPECT_THAT(log.text(), HasSubstr(" TXT record): refusing to run the tunnel without an authenticated session."));
}

TEST(Tunnelable, OnlyPublicIpv4) {
  const std::vector<std::pair<std::array<std::uint8_t, 4>, bool>> cases = {
      {{198, 18, 9, 9}, true},  {{8, 8, 8, 8}, true},       {{172, 32, 0, 1}, true},   {{100, 128, 0, 1}, true},
      {{127, 0, 0, 1}, false},  {{10, 1, 2, 3}, false},     {{172, 16, 0, 1}, false},  {{172, 31, 9, 9}, false},
      {{192, 168, 1, 1}, false}, {{169, 254, 1, 1}, false}, {{100, 64, 0, 1}, false},  {{100, 127, 9, 9}, false},
      {{224, 0, 0, 1}, false},  {{239, 1, 1, 1}, false},    {{255, 255, 255, 255}, false}, {{0, 0, 0, 0}, false},
  };
  for (const auto& [octets, expected] : cases) {
    // The failure message prints the address with port 1.
    EXPECT_EQ(tunnelable(SocketAddress::v4(octets, 27015)), expected) << fmt::format("{}", SocketAddress::v4(octets, 1));
  }
  // Any IPv6 address, here the all-zero one, is refused.
  EXPECT_FALSE(tunnelable(SocketAddress::v6({}, 27015)));
}

}  // namespace
}  // namespace kestrune::client
