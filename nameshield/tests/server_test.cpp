/*
 * Tests of the DNS server's socket and receive loop. They cover how the listen address comes from
 * a port string, the startup log line, replies to later queries overtaking slow ones, failures
 * that are logged with the client's address and get no reply, and ending the loop by cancellation
 * so that the port can be bound again at once. The fixture binds on loopback port 0 against a
 * FakeUpstream, spawns run() detached on the shared Runtime, and drives it with UdpClient.
 * LogCapture records the log lines the tests check.
 */
#include "nameshield/server.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "nameshield/tests/dns_test_util.h"
#include "nameshield/tests/fake_upstream.h"
#include "nameshield/tests/runtime.h"

namespace kestrune::nameshield {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Polls pred every 5 ms until it holds or time runs out, then checks one last time. A predicate
// that becomes true right at the deadline still counts, and a zero timeout still checks once.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(ListenAddress, ComesFromPort) {
  const auto addr = [](std::string_view t) { return *base::parse_socket_address(t); };
  EXPECT_EQ(listen_address(std::nullopt), addr("127.0.0.1:5354"));
  EXPECT_EQ(listen_address("5300"), addr("127.0.0.1:5300"));
  EXPECT_EQ(listen_address("65535"), addr("127.0.0.1:65535"));
  EXPECT_EQ(listen_address("\xFF\xFE"), addr("127.0.0.1:5354")) << "not text: as if unset";
  for (const char* bad : {"abc", "65536", "", "-1", " 53", "53 ", "5300x"}) {
    auto r = listen_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid listen address 127.0.0.1:") + bad);
  }
}

class DnsServerTest : public ::testing::Test {
 protected:
  base::SocketAddress start(ResolverOptions options) {
    auto bound = DnsServer::bind(runtime_.io().get_executor(), base::SocketAddress::v4(0x7F000001, 0),
                                 Resolver::create(std::move(options)));
    EXPECT_TRUE(bound) << bound.error().message();
    server_.emplace(std::move(*bound));
    asio::co_spawn(runtime_.io(), server_->run(), asio::detached);
    return *server_->local_address();
  }
  // The fake upstream is the only resolver, and the probe option is left unset.
  static ResolverOptions options_for(const FakeUpstream& up) {
    ResolverOptions o;
    o.upstreams = {up.address()};
    o.probe.reset();
    return o;
  }

  // Members are built in declaration order and destroyed in reverse. The capture therefore exists
  // before the runtime starts its threads and outlives their join, so no log line from the loop is
  // missed.
  LogCapture logs_;
  Runtime runtime_;
  // Goes before the runtime: a socket must not outlive its context. The loop holds its own
  // reference, so dropping this one while the loop runs is fine.
  std::optional<DnsServer> server_;
};

// The listening line is logged from a runtime thread once the loop runs, so it is polled for
// rather than checked at once.
TEST_F(DnsServerTest, LogsTheAddressItListensOn) {
  FakeUpstream up({.silent = true});
  const auto address = start(options_for(up));
  EXPECT_NE(address.port, 0);
  EXPECT_TRUE(logs_.wait_for(fmt::format("info kestrune_nameshield::server: Tideway Nameshield listening on {}", address), 2s));
}

// The first exchange puts cached.example.com in the cache. Then the upstream gets a 300 ms delay
// and a slow query (id 1) is sent before a cached one (id 2). The reply with id 2 must come first,
// so the loop must not finish one datagram before it reads the next.
TEST_F(DnsServerTest, AnswersACachedQueryBeforeAnEarlierSlowOne) {
  FakeUpstream up({.addresses = {{198, 51, 100, 1}}});
  const auto server = start(options_for(up));
  UdpClient client;
  client.send_to(server, make_query(100, "cached.example.com"));
  auto primed = client.receive(2s);
  ASSERT_TRUE(primed);
  EXPECT_EQ(id_of(*primed), 100);

  up.set_behaviour({.addresses = {{198, 51, 100, 2}}, .delay = 300ms});
  client.send_to(server, make_query(1, "slow.example.com"));
  client.send_to(server, make_query(2, "cached.example.com"));
  auto first = client.receive(2s);
  auto second = client.receive(2s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(id_of(*first), 2);
  EXPECT_EQ(id_of(*second), 1);
}

// A 200 ms upstream timeout lets the silent upstream fail the second case well within the 2 s
// wait.
TEST_F(DnsServerTest, SendsNothingAndLogsTheClientWhenAQueryFails) {
  FakeUpstream up({.silent = true});
  auto options = options_for(up);
  options.timeout = 200ms;
  const auto server = start(options);
  struct Case {
    std::vector<std::uint8_t> query;
    const char* error;
  } cases[] = {
      {std::vector<std::uint8_t>(12, 0), "DNS protocol error: DNS packet too short: expected at least 12 bytes, got 12"},
      {make_query(5, "unanswered.example.com"), "All upstream resolvers failed or timed out"},
  };
  // Each case uses a fresh client, so its port picks out that case's log lines. Exactly one line
  // names the port: the failure is logged once. The 300 ms receive confirms that no reply is sent.
  for (const auto& c : cases) {
    UdpClient client;
    const auto line = fmt::format("error kestrune_nameshield::server: Failed to resolve query from 127.0.0.1:{}: {}",
                                  client.port(), c.error);
    client.send_to(server, c.query);
    EXPECT_TRUE(logs_.wait_for(line, 2s)) << line;
    EXPECT_FALSE(client.receive(300ms)) << c.error;
    EXPECT_EQ(logs_.matching(fmt::format("127.0.0.1:{}", client.port())).size(), 1u);
  }
}

TEST_F(DnsServerTest, ServesManyClientsConcurrently) {
  FakeUpstream up({.addresses = {{198, 51, 100, 1}}, .delay = 100ms});
  const auto server = start(options_for(up));
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    // Every client uses a distinct id and name, so each reply can be matched to its own query by
    // id.
    clients.back()->send_to(server, make_query(std::uint16_t(i), "n" + std::to_string(i) + ".example.com"));
  }
  // Twenty slow resolutions at once finish in about one upstream delay, each to its own client.
  for (int i = 0; i < 20; ++i) {
    auto r = clients[i]->receive(1s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(id_of(*r), i);
  }
}

// The server is not stored in server_ here, and its future carries a cancellation slot. Waiting
// for the listening line first makes sure the loop is running before it is cancelled. The last
// check shows that cancellation is not logged as a receive error.
TEST_F(DnsServerTest, LoopEndsWhenItsTaskIsCancelled) {
  FakeUpstream up({.silent = true});
  auto bound = DnsServer::bind(runtime_.io().get_executor(), base::SocketAddress::v4(0x7F000001, 0),
                               Resolver::create(options_for(up)));
  ASSERT_TRUE(bound);
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(runtime_.io(), bound->run(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(logs_.wait_for("Tideway Nameshield listening on", 2s));
  asio::post(runtime_.io(), [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(logs_.matching("Error receiving DNS packet").empty());
}

// The socket must close in three cases: while the loop is idle, while a query is still waiting on
// a silent upstream, and when cancellation lands before the coroutine's first step. In each case a
// new server on the same port must then answer.
TEST_F(DnsServerTest, FreesItsPortAsSoonAsTheLoopStops) {
  FakeUpstream up({.silent = true});
  auto options = options_for(up);
  options.timeout = 3s;  // a query still in flight holds the server's socket for this long
  enum class When { idle, query_in_flight, before_its_first_step };
  for (const When when : {When::idle, When::query_in_flight, When::before_its_first_step}) {
    SCOPED_TRACE(when == When::idle ? "idle" : when == When::query_in_flight ? "query in flight" : "before its first step");
    // The server object outlives its loop, as it may in the program that embeds it.
    auto bound = DnsServer::bind(runtime_.io().get_executor(), base::SocketAddress::v4(0x7F000001, 0),
                                 Resolver::create(options));
    ASSERT_TRUE(bound);
    const auto address = *bound->local_address();
    // The loop and its cancellation signal share a strand, as in the daemon.
    const auto strand = asio::make_strand(runtime_.io());
    std::promise<void> release;
    if (when == When::before_its_first_step) {
      // The posted handler blocks the strand until release is set, so co_spawn's first step queues
      // behind it.
      asio::post(strand, [held = release.get_future().share()] { held.wait(); });
    } else {
      release.set_value();
    }
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(strand, bound->run(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    UdpClient client;
    if (when == When::query_in_flight) {
      client.send_to(address, make_query(9, "pending.example.com"));
      // Waiting until the upstream has seen the query ensures that cancellation arrives while a
      // resolution is pending.
      ASSERT_TRUE(eventually([&] { return up.queries() == 1; }));
    }
    if (when == When::before_its_first_step) {
      stop.emit(asio::cancellation_type::terminal);  // safe here: the strand is held
      release.set_value();
    } else {
      asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    }
    // The 2 s wait is shorter than the 3 s upstream timeout, so the loop must end without waiting
    // for the pending query.
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(bound->local_address()) << "the socket is still open";

    // Bound again at once on the same port, the new server answers.
    FakeUpstream answering({.addresses = {{198, 51, 100, 7}}});
    // Binding the same address succeeds only once the old socket is closed. Emplacing into server_
    // replaces the server from the previous round, and the reused client's query id 10 must be
    // answered by the new one.
    auto again = DnsServer::bind(runtime_.io().get_executor(), address, Resolver::create(options_for(answering)));
    ASSERT_TRUE(again) << again.error().message();
    server_.emplace(std::move(*again));
    asio::co_spawn(runtime_.io(), server_->run(), asio::detached);
    client.send_to(address, make_query(10, "www.example.com"));
    auto reply = client.receive(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(id_of(*reply), 10);
  }
}

}  // namespace
}  // namespace kestrune::nameshield
