/*
 * Tests the handshake coroutines against two loopback relays that answer with a real relay static
 * key. The fixture spawns a coroutine on its own io_context and advances it with pump(). Answers
 * reach the client through the inbound queue (answer), the client's handshake inbox, or UDP to the
 * client's own socket, while a ManualClock fixes the round trips the driver measures. The tests
 * check the chosen egress, retries, clock calibration, rejection of bad answers, the inbox
 * lifecycle and concurrent handshakes taking turns. Two plain tests table the sticky rule,
 * choose_egress and median_round_trip.
 */
#include "client/handshake_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/log.h"
#include "client/tests/fake_relay.h"
#include "proto/handshake.h"
#include "tests/support/log_capture.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Result = tl::expected<RouteId, ClientError>;

using CapturedLog = kestrune::testing::LogCapture;

using FakeRelay = testing::LoopbackRelay;

// Drives `handshake` step by step on a private io_context with a hand-moved clock: answers
// reach the driver only when the test pushes them, so round trips are exact.
class HandshakeDriver : public ::testing::Test {
 protected:
  // Called again inside a test to replace the client with a shorter attempt timeout; SetUp's 10 s
  // keeps attempts from expiring while a test works step by step. ASSERT_TRUE here returns only
  // from this helper.
  void make_client(std::chrono::milliseconds attempt_timeout) {
    auto c = MultipathClient::create(io_.get_executor(), relays_[0].address(), relays_[1].address(), 77, initial_key_,
                                     {.clock = clock_,
                                      .redundancy = RedundancyMode::Off,
                                      .handshake_attempt_timeout = attempt_timeout});
    ASSERT_TRUE(c);
    client_ = *c;
  }
  void SetUp() override {
    initial_key_.fill(0x11);
    make_client(10s);
  }

  FakeRelay& relay(RouteId r) { return relays_[route_index(r)]; }

  void start(HandshakeRequest request) {
    // The coroutine's result lands in result_, so a test can see whether it has finished without
    // running the context further.
    asio::co_spawn(io_, handshake(client_, relay_key_.public_key, request, receiver_),
                   [this](std::exception_ptr, Result r) { result_ = r; });
    // Runs only ready handlers, so the driver sends its HandshakeInits and then waits, and the
    // test can read them from the relays at once.
    pump();
  }
  void pump() {
    // restart is needed because poll leaves the context stopped once it runs out of ready work.
    io_.restart();
    io_.poll();
  }
  // The relay's answer to the HandshakeInit it received, stamped with `server_ts`.
  proto::HandshakeAnswer answer_bytes(RouteId r, std::uint64_t server_ts, Bytes& out) {
    // Reads the next datagram this relay holds, so a stale datagram still queued there would be
    // answered instead of the current init.
    auto init = relay(r).receive_from(2s);
    EXPECT_TRUE(init);
    out.assign(proto::kHandshakeLen, 0);
    // With no init, empty bytes make answer_handshake fail, so the test fails through EXPECT
    // rather than crashing.
    auto answer = proto::answer_handshake(relay_key_.secret, init ? init->bytes : Bytes{}, out, server_ts);
    EXPECT_TRUE(answer);
    return answer.value_or(proto::HandshakeAnswer{});
  }
  proto::HandshakeAnswer answer(RouteId r, std::uint64_t server_ts) {
    Bytes out;
    auto a = answer_bytes(r, server_ts, out);
    // The answer enters the driver as if it had arrived on route r at the current manual time, so
    // the round trip is exactly the clock advance since start.
    sender_.push(r, out);
    pump();
    return a;
  }
  proto::HandshakeAnswer answer(RouteId r) { return answer(r, clock_->wall_us()); }
  Result finish() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Attempt deadlines pass in real time, as the five-attempt test measures with steady_clock, so
    // this runs handlers for up to 10 s of wall time until result_ is set.
    while (!result_ && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(100ms);
    }
    EXPECT_TRUE(result_);
    // The fallback error only makes a missing result compare unequal to what the test expects.
    return result_.value_or(tl::unexpected(ClientError::from_io({})));
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  proto::StaticKeyPair relay_key_ = proto::generate_static_keypair();
  proto::Key initial_key_{};
  std::array<FakeRelay, 2> relays_;
  std::shared_ptr<MultipathClient> client_;
  // Declared after io_ because it takes io_'s executor; members start in declaration order, and
  // the two references below must follow queue_.
  std::pair<InboundSender, InboundReceiver> queue_ = make_inbound_queue(io_.get_executor());
  InboundSender& sender_ = queue_.first;
  InboundReceiver& receiver_ = queue_.second;
  std::optional<Result> result_;
};

TEST_F(HandshakeDriver, OnlyBAnsweringMakesBTheEgress) {
  make_client(100ms);
  CapturedLog log;
  start({});
  // These 7 ms of manual time become B's round trip, as the second log line checks.
  clock_->advance(7ms);
  const auto a = answer(RouteId::B);
  EXPECT_EQ(finish(), RouteId::B);

  EXPECT_EQ(client_->egress(), RouteId::B);
  EXPECT_EQ(client_->published_primary(), RouteId::B);
  EXPECT_EQ(client_->session_key(), a.session_key);
  EXPECT_EQ(relay(RouteId::A).drain(0ms).size(), 1u);  // one attempt: an answer ends the attempts
  const auto b = relay(RouteId::B).address();
  EXPECT_THAT(log.text(), ::testing::HasSubstr(fmt::format(
                              "Egress relay changed to {}: the game server will see a new source address", b)));
  EXPECT_THAT(log.text(),
              ::testing::HasSubstr(fmt::format("Egress relay {} (round trip: route A absent, route B 7ms)", b)));
}

TEST_F(HandshakeDriver, ForcedRouteThatStaysSilentTimesOut) {
  make_client(100ms);
  start({.forced = RouteId::B});
  // A answers even though the forced route is B; reading A's init here is what leaves A's socket
  // empty for the check below.
  answer(RouteId::A);
  EXPECT_EQ(finish(), tl::unexpected(ClientError::handshake_timeout()));
  EXPECT_EQ(client_->session_key(), initial_key_);
  EXPECT_EQ(client_->egress(), RouteId::A);
  EXPECT_EQ(relay(RouteId::A).drain(0ms).size(), 0u);
  EXPECT_EQ(relay(RouteId::B).drain(0ms).size(), 1u);
}

TEST_F(HandshakeDriver, NoAnswerGivesUpAfterFiveAttempts) {
  make_client(30ms);
  const auto start_time = std::chrono::steady_clock::now();
  start({});
  EXPECT_EQ(finish(), tl::unexpected(ClientError::handshake_timeout()));
  // Five attempts of 30 ms each take at least 150 ms of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 150ms);
  for (const RouteId r : {RouteId::A, RouteId::B}) {
    std::vector<Bytes> inits;
    while (auto d = relay(r).receive(0ms)) inits.push_back(*d);
    ASSERT_EQ(inits.size(), 5u);
    for (const auto& init : inits) EXPECT_EQ(init, inits[0]);  // the same HandshakeInit each time
    EXPECT_EQ(inits[0].size(), proto::kHandshakeLen);
  }
}

TEST(HandshakeEgress, StickyRuleNeedsAClearGain) {
  struct Case {
    bool sticky;
    int rtt_a_us;
    int rtt_b_us;
    RouteId expected;
  };
  // Under the sticky rule B must be below 80 % of A and also at least 2 ms faster: 50 ms × 0.8 =
  // 40 ms, and 39 ms clears both bars.
  const std::vector<Case> cases = {
      {true, 50'000, 42'000, RouteId::A},   // 42 ms is not below 50 ms x 0.8
      {true, 50'000, 39'000, RouteId::B},
      {false, 50'000, 42'000, RouteId::B},  // not sticky: simply the faster
      {true, 42'000, 50'000, RouteId::A},
      {false, 40'000, 40'000, RouteId::A},  // a tie keeps A
      {true, 5'000, 3'500, RouteId::A},     // well below 80 % but less than 2 ms faster
      {true, 9'000, 7'000, RouteId::B},     // exactly 2 ms faster is enough
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("sticky={} a={}us b={}us", c.sticky, c.rtt_a_us, c.rtt_b_us));
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    FakeRelay ra, rb;
    const auto keys = proto::generate_static_keypair();
    auto client = *MultipathClient::create(io.get_executor(), ra.address(), rb.address(), 9, proto::Key{},
                                           {.clock = clock, .redundancy = RedundancyMode::Off});
    auto [tx, rx] = make_inbound_queue(io.get_executor());
    std::optional<Result> result;
    asio::co_spawn(io, handshake(client, keys.public_key, {.sticky = c.sticky}, rx),
                   [&](std::exception_ptr, Result r) { result = r; });
    io.poll();

    // Answers go fastest first, the clock advancing by each gap so every answer arrives exactly
    // its round trip after the start: for a=50 000 and b=42 000, advance 42 ms and answer B, then
    // 8 ms more and answer A.
    std::vector<std::pair<int, std::pair<RouteId, FakeRelay*>>> order = {{c.rtt_a_us, {RouteId::A, &ra}},
                                                                         {c.rtt_b_us, {RouteId::B, &rb}}};
    // With equal round trips either route may go first; the second advance is then zero.
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    int elapsed = 0;
    for (const auto& [rtt, who] : order) {
      clock->advance(std::chrono::microseconds(rtt - elapsed));
      elapsed = rtt;
      auto init = who.second->receive_from(2s);
      ASSERT_TRUE(init);
      Bytes out(proto::kHandshakeLen);
      ASSERT_TRUE(proto::answer_handshake(keys.secret, init->bytes, out, clock->wall_us()));
      tx.push(who.first, out);
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(result);  // both answered: the attempt ended without waiting for its deadline
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(HandshakeEgress, ChoiceTable) {
  using R = std::optional<RoundTrip>;
  const R ms50 = 50ms, ms42 = 42ms;
  struct Case {
    HandshakeRequest request;
    RouteId current;
    // Whether route A and route B produced a session key; a route without a key is never chosen,
    // even when forced.
    std::array<bool, 2> keys;
    std::optional<RouteId> expected;
  };
  const std::vector<Case> cases = {
      {{}, RouteId::A, {false, false}, std::nullopt},
      {{}, RouteId::A, {true, false}, RouteId::A},
      {{}, RouteId::A, {false, true}, RouteId::B},
      {{.forced = RouteId::B}, RouteId::A, {true, false}, std::nullopt},
      {{.forced = RouteId::B}, RouteId::A, {true, true}, RouteId::B},
      {{.forced = RouteId::A}, RouteId::B, {true, true}, RouteId::A},
      {{.sticky = true}, RouteId::B, {true, true}, RouteId::B},  // B at 50, A at 42: no clear gain
  };
  for (const auto& c : cases) {
    // The current egress always gets 50 ms and the other route 42 ms, so in the sticky row A's 42
    // ms is not below 40 ms (80 % of B's 50) and B stays.
    const std::array<R, 2> rtts = c.current == RouteId::B ? std::array<R, 2>{ms42, ms50} : std::array<R, 2>{ms50, ms42};
    EXPECT_EQ(choose_egress(c.request, c.current, c.keys, rtts), c.expected);
  }
  EXPECT_EQ(median_round_trip({}), std::nullopt);
  EXPECT_EQ(median_round_trip({3ms, 1ms, 2ms}), RoundTrip(2ms));
  EXPECT_EQ(median_round_trip({1ms, 2ms}), RoundTrip(2ms));  // the upper of the two middle ones
}

TEST_F(HandshakeDriver, BothAnswerInstallsEgressKeyAndCalibratesClock) {
  CapturedLog log;
  start({});
  clock_->advance(42ms);
  const auto wall_b = clock_->wall_us();
  // B answers after 42 ms with a server clock 5 s ahead; A answers after 50 ms with one 3 s
  // behind.
  const auto b = answer(RouteId::B, wall_b + 5'000'000);
  clock_->advance(8ms);
  const auto wall_a = clock_->wall_us();
  answer(RouteId::A, wall_a - 3'000'000);
  ASSERT_TRUE(result_);
  // B wins with 42 ms against A's 50 ms because the request is not sticky.
  EXPECT_EQ(*result_, RouteId::B);

  EXPECT_EQ(client_->session_key(), b.session_key);
  // A's 3 s skew plus half of its 50 ms round trip: -3 000 000 + 25 000.
  EXPECT_EQ(client_->clock_offset_us(), -3'000'000 + 25'000);  // the later answer's reading
  EXPECT_EQ(client_->published_primary(), RouteId::B);
  EXPECT_FALSE(client_->duplicating());  // redundancy mode off
  EXPECT_FALSE(client_->fec());
  // Both timestamps equal A's arrival time, the last answer processed.
  EXPECT_EQ(client_->last_receive_us(), wall_a);
  EXPECT_EQ(client_->last_egress_check_us(), wall_a);
  const auto text = log.text();
  // B's reading is its 5000 ms skew plus half of 42 ms, giving +5021 ms; it is logged even though
  // A's later reading is the one kept.
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("Calibrated relay clock offset via B: +5021 ms (server ts={}, "
                                                     "client ts={})",
                                                     wall_b + 5'000'000, wall_b)));
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("Calibrated relay clock offset via A: -2975 ms (server ts={}, "
                                                     "client ts={})",
                                                     wall_a - 3'000'000, wall_a)));
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("Egress relay {} (round trip: route A 50ms, route B 42ms)",
                                                     relay(RouteId::B).address())));
}

TEST_F(HandshakeDriver, InvalidAnswersAreIgnored) {
  make_client(100ms);
  start({});
  Bytes genuine;
  // Consumes A's HandshakeInit; this genuine answer is never delivered whole.
  answer_bytes(RouteId::A, clock_->wall_us(), genuine);
  // Signed by a relay with another static key, and a truncated copy of the genuine answer.
  const auto stranger = proto::generate_static_keypair();
  Bytes forged(proto::kHandshakeLen);
  std::array<std::uint8_t, proto::kHandshakeLen> init{};
  // Well formed for this client's session id, but made with a key other than relay_key_.
  auto init_of_a = proto::begin_handshake(stranger.public_key, client_->session_id(), init);
  ASSERT_TRUE(init_of_a);
  ASSERT_TRUE(proto::answer_handshake(stranger.secret, init, forged));
  sender_.push(RouteId::A, forged);
  sender_.push(RouteId::A, Bytes(genuine.begin(), genuine.end() - 1));
  sender_.push(RouteId::A, Bytes{1, 2, 3});
  pump();
  // None of the three bad answers completes the handshake, while B's valid answer afterwards still
  // does.
  EXPECT_FALSE(result_);
  answer(RouteId::B);
  EXPECT_EQ(finish(), RouteId::B);
}

TEST_F(HandshakeDriver, RehandshakeTakesAnswersThroughInboxAndClearsIt) {
  // With no handshake running, the inbox refuses bytes.
  EXPECT_FALSE(client_->deliver_to_handshake_inbox(RouteId::A, Bytes(96)));
  asio::co_spawn(io_, rehandshake(client_, relay_key_.public_key), [this](std::exception_ptr, Result r) { result_ = r; });
  pump();
  for (const RouteId r : {RouteId::A, RouteId::B}) {
    Bytes out;
    answer_bytes(r, clock_->wall_us(), out);
    EXPECT_TRUE(client_->deliver_to_handshake_inbox(r, out));
  }
  // Both answers arrive at the same manual time, and A matches the choice table's rule that a tie
  // keeps A.
  EXPECT_EQ(finish(), RouteId::A);
  // Once the handshake has returned, the inbox refuses again.
  EXPECT_FALSE(client_->deliver_to_handshake_inbox(RouteId::A, Bytes(96)));

  // The switch is forced to the other route: B, which answers here.
  result_.reset();
  asio::co_spawn(io_, switch_egress(client_, relay_key_.public_key), [this](std::exception_ptr, Result r) { result_ = r; });
  pump();
  Bytes out;
  answer_bytes(RouteId::B, clock_->wall_us(), out);
  EXPECT_TRUE(client_->deliver_to_handshake_inbox(RouteId::B, out));
  EXPECT_EQ(finish(), RouteId::B);
  EXPECT_EQ(client_->egress(), RouteId::B);
  EXPECT_FALSE(client_->deliver_to_handshake_inbox(RouteId::B, out));
}

// An egress switch asked for while the monitor's re-handshake runs waits for it, then switches
// away from the egress that re-handshake chose; each one's answers reach that one.
TEST_F(HandshakeDriver, ConcurrentHandshakesTakeTurns) {
  make_client(100ms);
  std::optional<Result> repaired, switched;
  asio::co_spawn(io_, rehandshake(client_, relay_key_.public_key), [&](std::exception_ptr, Result r) { repaired = r; });
  asio::co_spawn(io_, switch_egress(client_, relay_key_.public_key), [&](std::exception_ptr, Result r) { switched = r; });
  pump();
  const auto answer_through_inbox = [&](RouteId r) {
    Bytes out;
    answer_bytes(r, clock_->wall_us(), out);
    EXPECT_TRUE(client_->deliver_to_handshake_inbox(r, out));
  };
  const auto run_until = [&](const std::optional<Result>& result) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(20ms);
    }
  };
  for (const RouteId r : {RouteId::A, RouteId::B}) answer_through_inbox(r);
  run_until(repaired);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, RouteId::A);
  EXPECT_FALSE(switched) << "the switch waits for its turn";
  // Lets the waiting switch start now and send its HandshakeInit, which the next answer reads.
  pump();
  answer_through_inbox(RouteId::B);
  run_until(switched);
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, RouteId::B);
  EXPECT_EQ(client_->egress(), RouteId::B);
  EXPECT_FALSE(client_->deliver_to_handshake_inbox(RouteId::A, Bytes(96))) << "the inbox is cleared";
  // Empties whatever is still queued on relay A.
  relay(RouteId::A).drain(0ms);
}

// Both routes fell silent; the repair takes the first relay that answers, except that the old
// egress keeps its place when it answers too and is not clearly slower.
TEST_F(HandshakeDriver, RecoveryKeepsTheOldEgressWhenItAnswersToo) {
  struct Case {
    const char* name;
    RouteId egress;
    std::vector<RouteId> answering;  // in the order their answers arrive, all after 100 ms
    RouteId expected;
  };
  const std::vector<Case> cases = {
      {"the other relay first, then the egress", RouteId::A, {RouteId::B, RouteId::A}, RouteId::A},
      {"the other relay first, then the egress B", RouteId::B, {RouteId::A, RouteId::B}, RouteId::B},
      {"only the other relay", RouteId::A, {RouteId::B}, RouteId::B},
      {"the egress first", RouteId::A, {RouteId::A, RouteId::B}, RouteId::A},
      {"only the egress", RouteId::B, {RouteId::B}, RouteId::B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_client(10s);
    // Sets each case's starting egress on a fresh client; io_ and the relays are shared across
    // cases.
    client_->install_handshake(c.egress, initial_key_);
    result_.reset();
    asio::co_spawn(io_, recover_egress(client_, relay_key_.public_key),
                   [this](std::exception_ptr, Result r) { result_ = r; });
    pump();
    clock_->advance(100ms);
    std::vector<std::pair<RouteId, Bytes>> answers;
    // All answers are built at the same manual time, 100 ms after the start, then delivered in the
    // listed order, so only their arrival order differs between cases.
    for (const RouteId r : c.answering) answer_bytes(r, clock_->wall_us(), answers.emplace_back(r, Bytes{}).second);
    for (const auto& [r, bytes] : answers) ASSERT_TRUE(client_->deliver_to_handshake_inbox(r, bytes));
    EXPECT_EQ(finish(), c.expected);
    EXPECT_EQ(client_->egress(), c.expected);
    // Leftover inits would otherwise be read by answer_bytes in the next case.
    for (auto& relay : relays_) relay.drain(0ms);
  }
}

TEST_F(HandshakeDriver, InitialHandshakeReadsBothSocketsAndStopsItsReaders) {
  asio::co_spawn(io_, initial_handshake(client_, relay_key_.public_key),
                 [this](std::exception_ptr, Result r) { result_ = r; });
  pump();
  for (const RouteId r : {RouteId::A, RouteId::B}) {
    auto init = relay(r).receive_from(2s);
    ASSERT_TRUE(init);
    Bytes out(proto::kHandshakeLen);
    ASSERT_TRUE(proto::answer_handshake(relay_key_.secret, init->bytes, out));
    // The answer goes to the client's socket for that route, so the client's own readers must pick
    // it up; answer() and the inbox are bypassed.
    relay(r).send_to_port(out, init->from_port);  // over the network, to the client's socket of that route
  }
  EXPECT_EQ(finish(), RouteId::A);
  // The readers are gone: nothing is left waiting on the sockets.
  io_.restart();
  // The context counts as stopped only after it runs out of work, so a reader still waiting on a
  // socket would keep it running for the full 200 ms.
  io_.run_for(200ms);
  EXPECT_TRUE(io_.stopped());
}

}  // namespace
}  // namespace kestrune::client
