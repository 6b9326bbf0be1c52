/*
 * Exercises Resolver against loopback FakeUpstream servers. It covers how upstreams are raced and
 * answers accepted or refused, caching with clamped TTLs and stale-while-refresh, merging of
 * concurrent identical questions, shedding past the resolution limit, TCP probing that reorders A
 * records, and how upstream lists are read from resolver files. ResolverTest runs each resolve
 * coroutine to completion on its Runtime. Concurrent tests co_spawn onto runtime_.io() and collect
 * futures. Time-dependent tests inject a TestClock through options.now, while delays and timeouts
 * still use real time.
 */
#include "nameshield/resolver.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <asio/ip/tcp.hpp>

#include "nameshield/tests/dns_test_util.h"
#include "nameshield/tests/fake_upstream.h"
#include "nameshield/tests/runtime.h"

namespace kestrune::nameshield {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Addr = std::array<std::uint8_t, 4>;
using Behaviour = FakeUpstream::Behaviour;

constexpr Addr kPublic1 = {198, 51, 100, 1};
constexpr Addr kPublic2 = {198, 51, 100, 2};

// Unit tests never let the resolver reach a public address: upstreams are loopback fakes and
// probing is off unless a test points it at a loopback listener.
ResolverOptions options_for(const std::vector<const FakeUpstream*>& upstreams) {
  ResolverOptions o;
  for (const auto* u : upstreams) o.upstreams.push_back(u->address());
  // Probing is reset so no TCP probe leaves the machine; tests that need it set options.probe
  // themselves.
  o.probe.reset();
  return o;
}

// An unparsable response gives an empty list; otherwise the A addresses come in answer order.
std::vector<Addr> a_records(std::span<const std::uint8_t> response) {
  std::vector<Addr> out;
  auto records = parse_answers(response);
  if (!records) return out;
  for (const auto& r : *records) {
    if (const auto* a = std::get_if<RecordA>(&r.data)) out.push_back(a->address);
  }
  return out;
}

// Rcode is the low four bits of byte 3; m must hold at least four bytes.
std::uint8_t rcode_of(std::span<const std::uint8_t> m) { return m[3] & 0x0F; }

// Polls every 5 ms and checks once more after the deadline, so a condition met at the very end
// still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 2s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolveResult resolve(const std::shared_ptr<Resolver>& r, const Bytes& query) {
    return runtime_.run(r->resolve(query));
  }
  Runtime runtime_;
};

TEST_F(ResolverTest, TakesTheFastestUsableAnswer) {
  FakeUpstream silent({.silent = true});
  FakeUpstream rebinding({.addresses = {{10, 0, 0, 5}}});
  FakeUpstream garbage({.raw = Bytes{1, 2, 3}});
  FakeUpstream medium({.addresses = {kPublic1}, .delay = 60ms});
  FakeUpstream slow({.addresses = {kPublic2}, .delay = 400ms});
  auto resolver = Resolver::create(options_for({&silent, &rebinding, &garbage, &medium, &slow}));

  auto r = resolve(resolver, make_query(7, "www.example.com"));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(a_records(*r), std::vector<Addr>{kPublic1});
  EXPECT_EQ(id_of(*r), 7);
  for (const auto* u : {&silent, &rebinding, &garbage, &medium, &slow}) EXPECT_EQ(u->queries(), 1);
}

// NXDOMAIN with no records is accepted at once, even though a slower upstream would have returned
// an address.
TEST_F(ResolverTest, TreatsAnyAnswerCodeAsUsable) {
  FakeUpstream nxdomain({.rcode = 3});
  FakeUpstream slow({.addresses = {kPublic1}, .delay = 300ms});
  auto resolver = Resolver::create(options_for({&nxdomain, &slow}));
  auto r = resolve(resolver, make_query(1, "missing.example.com"));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(rcode_of(*r), 3);
  EXPECT_TRUE(a_records(*r).empty());
}

// The forged reply carries the query id plus one and arrives first; it is skipped and the real
// answer 50 ms later is used. With only a forgery, the 300 ms timeout ends in failure, and
// replies() == 1 shows the forgery was really sent.
TEST_F(ResolverTest, IgnoresAnswersWithAnotherTransactionId) {
  constexpr Addr kForged = {198, 51, 100, 66};
  FakeUpstream up({.addresses = {kPublic1}, .delay = 50ms, .forged_first = kForged});
  auto options = options_for({&up});
  options.timeout = 300ms;
  auto resolver = Resolver::create(options);
  auto r = resolve(resolver, make_query(0x4000, "www.example.com"));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(a_records(*r), std::vector<Addr>{kPublic1});

  FakeUpstream forger({.silent = true, .forged_first = kForged});
  auto forger_options = options_for({&forger});
  forger_options.timeout = 300ms;
  auto only_forged = resolve(Resolver::create(forger_options), make_query(0x4001, "other.example.com"));
  ASSERT_FALSE(only_forged);
  EXPECT_EQ(only_forged.error().kind, ResolverError::Kind::AllUpstreamsFailed);
  EXPECT_EQ(forger.replies(), 1);
}

// Offset 13 is the first letter of www, and the type and class low bytes sit at 30 and 32. Byte 5
// is the low byte of the question count.
TEST_F(ResolverTest, IgnoresAnswersToAnotherQuestion) {
  constexpr Addr kForged = {198, 51, 100, 66};
  // make_query(_, "www.example.com") holds the name 3www7example3com0 at offset 12.
  constexpr std::size_t kTypeAt = 12 + 17;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> forge;
  } cases[] = {
      {"other name", [](Bytes& m) { m[13] = 'x'; }},
      {"other type", [](Bytes& m) { m[kTypeAt + 1] = 16; }},
      {"other class", [](Bytes& m) { m[kTypeAt + 3] = 3; }},
      {"no question", [](Bytes& m) { m[5] = 0; }},
  };
  // The key is name, type 1 and class 1.
  const CacheKey key{"www.example.com", 1, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The forgery carries the right id and comes first; the genuine answer follows.
    FakeUpstream up({.addresses = {kPublic1}, .delay = 50ms, .forged_first = kForged, .forge = c.forge});
    auto options = options_for({&up});
    options.timeout = 300ms;
    auto resolver = Resolver::create(options);
    auto r = resolve(resolver, make_query(0x4000, "www.example.com"));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(a_records(*r), std::vector<Addr>{kPublic1});
    // Confirms the forgery left the upstream, so success cannot come from it never arriving.
    EXPECT_TRUE(eventually([&] { return up.replies() == 2; })) << "the forgery was sent too";

    FakeUpstream forger({.silent = true, .forged_first = kForged, .forge = c.forge});
    auto forger_options = options_for({&forger});
    forger_options.timeout = 200ms;
    auto only_forged = Resolver::create(forger_options);
    auto failed = resolve(only_forged, make_query(0x4001, "www.example.com"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ResolverError::Kind::AllUpstreamsFailed);
    // A rejected forgery must not reach the cache either.
    EXPECT_EQ(only_forged->cache().find(key), nullptr);
  }
}

TEST_F(ResolverTest, RefusesPrivateAddressesForPublicNamesOnly) {
  FakeUpstream a({.addresses = {{192, 168, 1, 10}}});
  FakeUpstream b({.addresses = {{192, 168, 1, 10}}, .delay = 20ms});
  auto resolver = Resolver::create(options_for({&a, &b}));

  auto refused = resolve(resolver, make_query(1, "www.example.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "All upstream resolvers failed or timed out");

  auto local = resolve(resolver, make_query(2, "printer.lan"));
  ASSERT_TRUE(local) << to_string(local.error());
  EXPECT_EQ(a_records(*local), (std::vector<Addr>{{192, 168, 1, 10}}));
}

// The refused ranges are 0/8, 10/8, 127/8, 100.64/10, 172.16/12 and 192.168/16, with the
// boundaries just outside them accepted. Names under .local, .lan and .home, and localhost itself,
// are exempt. evil.localhost, a bare lan, example.homes and printerlan are still refused. The
// CNAME ahead of the A record does not change the verdict.
TEST(RebindingCheck, RefusesPrivateRangesForNamesThatAreNotLocal) {
  struct Case {
    const char* name;
    Addr address;
    bool refused;
  } cases[] = {
      {"www.example.com", {0, 1, 2, 3}, true},       {"www.example.com", {10, 9, 8, 7}, true},
      {"www.example.com", {127, 0, 0, 1}, true},     {"www.example.com", {100, 64, 0, 1}, true},
      {"www.example.com", {100, 127, 255, 255}, true}, {"www.example.com", {172, 16, 0, 1}, true},
      {"www.example.com", {172, 31, 255, 255}, true}, {"www.example.com", {192, 168, 0, 1}, true},
      {"www.example.com", {100, 63, 255, 255}, false}, {"www.example.com", {100, 128, 0, 0}, false},
      {"www.example.com", {172, 15, 255, 255}, false}, {"www.example.com", {172, 32, 0, 0}, false},
      {"www.example.com", {11, 0, 0, 0}, false},     {"www.example.com", {192, 169, 0, 1}, false},
      {"www.example.com", {1, 1, 1, 1}, false},      {"nas.local", {192, 168, 0, 1}, false},
      {"router.lan", {10, 0, 0, 1}, false},          {"box.home", {172, 16, 0, 1}, false},
      {"localhost", {127, 0, 0, 1}, false},          {"evil.localhost", {127, 0, 0, 1}, true},
      {"lan", {10, 0, 0, 1}, true},                  {"example.homes", {10, 0, 0, 1}, true},
      {"printerlan", {10, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    const std::vector<DnsRecord> records = {{c.name, 5, 1, 60, RecordCname{"x.example"}},
                                            {c.name, 1, 1, 60, RecordA{c.address}}};
    EXPECT_EQ(is_rebinding_answer(c.name, records), c.refused)
        << c.name << " " << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "."
        << int(c.address[3]);
  }
  // Only A records are checked.
  RecordAaaa loopback6;
  loopback6.address[15] = 1;
  const std::vector<DnsRecord> v6 = {{"www.example.com", 28, 1, 60, loopback6}};
  EXPECT_FALSE(is_rebinding_answer("www.example.com", v6));
}

// The cache key ignores letter case, and only the two id bytes differ between the replies.
TEST_F(ResolverTest, AnswersRepeatedQueriesFromTheCacheWithTheirOwnId) {
  FakeUpstream up({.addresses = {kPublic1}});
  auto resolver = Resolver::create(options_for({&up}));
  auto first = resolve(resolver, make_query(0x1111, "www.example.com"));
  auto second = resolve(resolver, make_query(0x2222, "WWW.Example.COM"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(up.queries(), 1);
  EXPECT_EQ(id_of(*first), 0x1111);
  EXPECT_EQ(id_of(*second), 0x2222);
  EXPECT_EQ(Bytes(first->begin() + 2, first->end()), Bytes(second->begin() + 2, second->end()));
}

// With a TTL of 30, an entry at exactly 30 s is still fresh and causes no refresh. One millisecond
// later it is stale and served at once with the old address, because the new reply is held back
// 300 ms. The background refresh then replaces the entry with kPublic2.
TEST_F(ResolverTest, ServesStaleEntriesAtOnceAndRefreshesThemInTheBackground) {
  TestClock clock;
  FakeUpstream up({.addresses = {kPublic1}, .ttl = 30});
  auto options = options_for({&up});
  options.now = [&clock] { return clock.now(); };
  auto resolver = Resolver::create(options);
  const auto query = make_query(1, "www.example.com");
  ASSERT_TRUE(resolve(resolver, query));

  clock.advance(30s);  // exactly the TTL: still fresh
  ASSERT_TRUE(resolve(resolver, query));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.queries(), 1);

  up.set_behaviour({.addresses = {kPublic2}, .ttl = 30, .delay = 300ms});
  clock.advance(1ms);
  auto stale = resolve(resolver, make_query(2, "www.example.com"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(up.replies(), 1) << "the stale answer waited for the refresh";
  EXPECT_EQ(id_of(*stale), 2);
  EXPECT_EQ(a_records(*stale), std::vector<Addr>{kPublic1});

  const CacheKey key{"www.example.com", 1, 1};
  ASSERT_TRUE(eventually([&] { return a_records(resolver->cache().find(key)->response) == std::vector<Addr>{kPublic2}; }));
  auto refreshed = resolve(resolver, make_query(3, "www.example.com"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(a_records(*refreshed), std::vector<Addr>{kPublic2});
  EXPECT_EQ(up.queries(), 2);
}

// The refresh goes to a silent upstream and times out after 100 ms. The stale entry is kept and
// still served afterwards.
TEST_F(ResolverTest, KeepsAStaleEntryWhenItsRefreshFails) {
  TestClock clock;
  FakeUpstream up({.addresses = {kPublic1}, .ttl = 10});
  auto options = options_for({&up});
  options.timeout = 100ms;
  options.now = [&clock] { return clock.now(); };
  auto resolver = Resolver::create(options);
  ASSERT_TRUE(resolve(resolver, make_query(1, "www.example.com")));
  up.set_behaviour({.silent = true});
  clock.advance(11s);
  ASSERT_TRUE(resolve(resolver, make_query(2, "www.example.com")));
  ASSERT_TRUE(eventually([&] { return up.queries() == 2; }));
  std::this_thread::sleep_for(200ms);  // past the refresh's timeout
  auto again = resolve(resolver, make_query(3, "www.example.com"));
  ASSERT_TRUE(again);
  EXPECT_EQ(a_records(*again), std::vector<Addr>{kPublic1});
}

// A TTL of 0 is raised to 5 s and 604800 is cut to 86400 s. The smallest TTL among records wins,
// and an NXDOMAIN without records is kept 60 s.
TEST_F(ResolverTest, StoresAnswersForTheirClampedTtl) {
  struct Case {
    const char* what;
    Behaviour upstream;
    std::chrono::seconds ttl;
  } cases[] = {
      {"TTL 0 kept 5 s", {.addresses = {kPublic1}, .ttl = 0}, 5s},
      {"TTL 604800 kept 86400 s", {.addresses = {kPublic1}, .ttl = 604800}, 86400s},
      {"TTL 30 kept as it is", {.addresses = {kPublic1}, .ttl = 30}, 30s},
      {"smallest TTL of several records", {.addresses = {kPublic1, kPublic2}, .ttl = 20}, 20s},
      {"NXDOMAIN kept 60 s", {.rcode = 3}, 60s},
  };
  for (const auto& c : cases) {
    FakeUpstream up(c.upstream);
    auto resolver = Resolver::create(options_for({&up}));
    ASSERT_TRUE(resolve(resolver, make_query(1, "www.example.com"))) << c.what;
    const auto entry = resolver->cache().find({"www.example.com", 1, 1});
    ASSERT_NE(entry, nullptr) << c.what;
    EXPECT_EQ(entry->ttl, c.ttl) << c.what;
  }
}

// Default options have no upstreams. An AAAA query is still answered with NODATA and not cached,
// while an A query fails.
TEST_F(ResolverTest, AnswersAaaaEmptyWithoutAnyUpstream) {
  auto resolver = Resolver::create(ResolverOptions{});
  ASSERT_TRUE(resolver->upstreams().empty());
  const auto query = make_query(0x5151, "www.example.com", 28, /*edns=*/true);
  auto r = resolve(resolver, query);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(*r, nodata_reply(query, *parse_query(query)));
  EXPECT_EQ(resolver->cache().size(), 0u);

  auto a = resolve(resolver, make_query(1, "www.example.com"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ResolverError::Kind::AllUpstreamsFailed);
}

// The default timeout is 1500 ms; the bounds allow 100 ms early and 1 s late for scheduling.
TEST_F(ResolverTest, FailsAfterTheUpstreamTimeoutWhenEveryUpstreamIsSilent) {
  FakeUpstream a({.silent = true});
  FakeUpstream b({.silent = true});
  auto resolver = Resolver::create(options_for({&a, &b}));
  ASSERT_EQ(ResolverOptions{}.timeout, 1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve(resolver, make_query(1, "www.example.com"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "All upstream resolvers failed or timed out");
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2500ms);
}

// Each parse error is prefixed with "DNS protocol error: ", and the upstream is never asked.
TEST_F(ResolverTest, RefusesUnparsableQueriesWithoutAskingUpstreams) {
  FakeUpstream up({.addresses = {kPublic1}});
  auto resolver = Resolver::create(options_for({&up}));
  struct Case {
    Bytes query;
    const char* error;
  } cases[] = {
      {Bytes(12, 0), "DNS protocol error: DNS packet too short: expected at least 12 bytes, got 12"},
      {header(1, 0x100, 1, 0) + Bytes{0xC0, 12, 0, 1, 0, 1}, "DNS protocol error: QNAME pointer loop or out of bounds offset"},
      {header(1, 0x100, 1, 0) + Bytes{2, 'a', 0xFF, 0, 0, 1, 0, 1}, "DNS protocol error: Invalid QNAME encoding"},
  };
  for (const auto& c : cases) {
    auto r = resolve(resolver, c.query);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), c.error);
  }
  EXPECT_EQ(up.queries(), 0);
}

// Counts /proc/self/fd entries, including the one used to list the directory, so counts from
// separate calls compare alike.
int open_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A first resolver warms the context, so its reactor descriptors exist before the count is taken.
// After the fast upstream wins, the sockets for the 1 s and the silent upstream must be closed
// within 500 ms.
TEST_F(ResolverTest, ClosesTheLosersSocketsWhenTheRaceEnds) {
  FakeUpstream fast({.addresses = {kPublic1}});
  FakeUpstream slow({.addresses = {kPublic2}, .delay = 1000ms});
  FakeUpstream silent({.silent = true});
  // The context creates its reactor's descriptors with its first socket.
  ASSERT_TRUE(resolve(Resolver::create(options_for({&fast})), make_query(1, "warm.example.com")));
  auto resolver = Resolver::create(options_for({&fast, &slow, &silent}));
  const int before = open_fds();
  ASSERT_TRUE(resolve(resolver, make_query(1, "www.example.com")));
  EXPECT_TRUE(eventually([&] { return open_fds() == before; }, 500ms)) << open_fds() << " fds, " << before << " before";
}

TEST_F(ResolverTest, PutsTheAddressThatConnectsFirstFirst) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.3"), 0});
  asio::ip::tcp::acceptor elsewhere(io, {asio::ip::make_address_v4("127.0.0.4"), 0});
  const std::uint16_t open_port = listener.local_endpoint().port();
  const std::uint16_t closed_port = elsewhere.local_endpoint().port();  // nothing on 127.0.0.3
  const Addr dead = {127, 0, 0, 2};
  const Addr live = {127, 0, 0, 3};
  struct Case {
    const char* what;
    std::optional<ProbeSettings> probe;
    Addr first;
  } cases[] = {
      {"first port answers", ProbeSettings{.first_port = open_port, .second_port = closed_port}, live},
      {"second port answers", ProbeSettings{.first_port = closed_port, .second_port = open_port}, live},
      {"nothing answers", ProbeSettings{.first_port = closed_port, .second_port = closed_port}, dead},
      {"probing off", std::nullopt, dead},
  };
  for (const auto& c : cases) {
    FakeUpstream up({.addresses = {dead, live}});
    auto options = options_for({&up});
    options.probe = c.probe;
    auto resolver = Resolver::create(options);
    auto r = resolve(resolver, make_query(1, "multi.lan"));
    ASSERT_TRUE(r) << c.what;
    const auto addresses = a_records(*r);
    ASSERT_EQ(addresses.size(), 2u) << c.what;
    EXPECT_EQ(addresses[0], c.first) << c.what;
    // The cached copy carries the same order.
    EXPECT_EQ(a_records(resolver->cache().find({"multi.lan", 1, 1})->response), addresses) << c.what;
  }
}

// With 64 resolution slots none of the 64 distinct names is shed. The second pass comes from the
// cache, so the upstream count stays at 64.
TEST_F(ResolverTest, CachesEveryNameOfConcurrentQueries) {
  FakeUpstream up({.addresses = {kPublic1}, .delay = 20ms});
  auto options = options_for({&up});
  options.max_resolutions = 64;  // every query its own resolution, none shed
  auto resolver = Resolver::create(options);
  std::vector<std::future<ResolveResult>> pending;
  for (int i = 0; i < 64; ++i) {
    pending.push_back(asio::co_spawn(runtime_.io(),
                                     resolver->resolve(make_query(std::uint16_t(i), "n" + std::to_string(i) + ".example")),
                                     asio::use_future));
  }
  for (auto& p : pending) ASSERT_TRUE(p.get());
  EXPECT_EQ(resolver->cache().size(), 64u);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(resolve(resolver, make_query(1, "n" + std::to_string(i) + ".example")));
  EXPECT_EQ(up.queries(), 64);
}

// Queries 1, 2, 3 and 6 ask the same question despite case differences and share one upstream
// query, yet each reply carries its own id. The TXT and other-name queries get flights of their
// own.
TEST_F(ResolverTest, MergesConcurrentQueriesForOneQuestion) {
  FakeUpstream up({.addresses = {kPublic1}, .delay = 400ms});
  auto resolver = Resolver::create(options_for({&up}));
  struct Query {
    std::uint16_t id;
    const char* name;
    std::uint16_t qtype;
  } queries[] = {
      {1, "www.example.com", 1}, {2, "WWW.Example.com", 1},    {3, "www.example.com", 1},
      {4, "www.example.com", 16}, {5, "other.example.com", 1}, {6, "www.example.com", 1},
  };
  std::vector<std::future<ResolveResult>> pending;
  for (const auto& q : queries) {
    pending.push_back(asio::co_spawn(runtime_.io(), resolver->resolve(make_query(q.id, q.name, q.qtype)),
                                     asio::use_future));
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto r = pending[i].get();
    ASSERT_TRUE(r) << queries[i].id << ": " << to_string(r.error());
    EXPECT_EQ(id_of(*r), queries[i].id);
    EXPECT_EQ(a_records(*r), std::vector<Addr>{kPublic1}) << queries[i].id;
  }
  EXPECT_EQ(up.queries(), 3) << "one each for www A, www TXT and other A";
}

// Both merged waiters get the single timeout failure, and the flight is then dropped, so the next
// query asks again.
TEST_F(ResolverTest, MergedQueriesShareAFailure) {
  FakeUpstream up({.silent = true});
  auto options = options_for({&up});
  options.timeout = 300ms;
  auto resolver = Resolver::create(options);
  auto first = asio::co_spawn(runtime_.io(), resolver->resolve(make_query(1, "www.example.com")), asio::use_future);
  auto second = asio::co_spawn(runtime_.io(), resolver->resolve(make_query(2, "www.example.com")), asio::use_future);
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ResolverError::Kind::AllUpstreamsFailed);
  }
  EXPECT_EQ(up.queries(), 1);
  // The failed flight is gone: the next query asks again.
  up.set_behaviour({.addresses = {kPublic1}});
  ASSERT_TRUE(resolve(resolver, make_query(3, "www.example.com")));
  EXPECT_EQ(up.queries(), 2);
}

// Six stale hits are each served the old address at once but start only one refresh between them.
TEST_F(ResolverTest, RunsOneRefreshForManyStaleHits) {
  TestClock clock;
  FakeUpstream up({.addresses = {kPublic1}, .ttl = 10});
  auto options = options_for({&up});
  options.now = [&clock] { return clock.now(); };
  auto resolver = Resolver::create(options);
  ASSERT_TRUE(resolve(resolver, make_query(1, "www.example.com")));
  up.set_behaviour({.addresses = {kPublic2}, .ttl = 10, .delay = 300ms});
  clock.advance(11s);
  for (std::uint16_t id = 2; id < 8; ++id) {
    auto stale = resolve(resolver, make_query(id, "www.example.com"));
    ASSERT_TRUE(stale);
    EXPECT_EQ(a_records(*stale), std::vector<Addr>{kPublic1});
  }
  const CacheKey key{"www.example.com", 1, 1};
  ASSERT_TRUE(eventually([&] { return a_records(resolver->cache().find(key)->response) == std::vector<Addr>{kPublic2}; }));
  EXPECT_EQ(up.queries(), 2);
}

// With a limit of 2, a and b take both slots, and waiting for two upstream queries ensures this
// before the rest start. The follower joins a's flight, while both c queries get SERVFAIL. a is
// still pending at that point. A single warning is expected, and it reports a count of 1.
TEST_F(ResolverTest, AnswersServfailBeyondTheResolutionLimit) {
  LogCapture logs;
  FakeUpstream up({.addresses = {kPublic1}, .delay = 600ms});
  auto options = options_for({&up});
  options.max_resolutions = 2;
  auto resolver = Resolver::create(options);
  auto a = asio::co_spawn(runtime_.io(), resolver->resolve(make_query(1, "a.example.com")), asio::use_future);
  auto b = asio::co_spawn(runtime_.io(), resolver->resolve(make_query(2, "b.example.com")), asio::use_future);
  ASSERT_TRUE(eventually([&] { return up.queries() == 2; }));

  // Both slots are taken: another name is shed at once, but a query for a name in flight costs
  // no socket and waits for it.
  auto follower = asio::co_spawn(runtime_.io(), resolver->resolve(make_query(3, "a.example.com")), asio::use_future);
  for (std::uint16_t id : {4, 5}) {
    const auto query = make_query(id, "c.example.com");
    auto shed = resolve(resolver, query);
    ASSERT_TRUE(shed) << to_string(shed.error());
    EXPECT_EQ(*shed, servfail_reply(query, *parse_query(query)));
  }
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout) << "shed while the slots were still taken";
  for (auto* f : {&a, &b, &follower}) {
    auto r = f->get();
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(a_records(*r), std::vector<Addr>{kPublic1});
  }
  EXPECT_EQ(up.queries(), 2);

  // The slots come back when their resolutions end.
  auto later = resolve(resolver, make_query(6, "c.example.com"));
  ASSERT_TRUE(later);
  EXPECT_EQ(a_records(*later), std::vector<Addr>{kPublic1});
  EXPECT_EQ(up.queries(), 3);

  // One WARN for the burst, not one per shed query.
  const auto warns = logs.matching("DNS resolutions at their limit");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "warning kestrune_nameshield::resolver: DNS resolutions at their limit of 2; "
                      "queries answered with SERVFAIL since the last report: 1");
}

// The live address sits either at index kMaxProbedAddresses - 1, the last one probed, or one place
// later, past the probe window. Dead loopback addresses refuse at once, so only the window decides
// the outcome.
TEST_F(ResolverTest, ProbesOnlyTheFirstAddressesOfALongAnswer) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.3"), 0});
  const ProbeSettings probe{.first_port = listener.local_endpoint().port(),
                            .first_timeout = 200ms,
                            .second_port = listener.local_endpoint().port(),
                            .second_timeout = 200ms};
  const Addr live = {127, 0, 0, 3};
  // Nothing listens on the other loopback addresses: their probes fail at once.
  std::vector<Addr> dead;
  for (std::uint8_t i = 10; i < 20; ++i) dead.push_back({127, 0, 0, i});
  struct Case {
    const char* what;
    std::size_t live_at;
    Addr first;
  } cases[] = {
      {"eighth address probed", kMaxProbedAddresses - 1, live},
      {"ninth address not probed", kMaxProbedAddresses, dead[0]},
  };
  for (const auto& c : cases) {
    std::vector<Addr> addresses(dead.begin(), dead.end());
    addresses.insert(addresses.begin() + static_cast<std::ptrdiff_t>(c.live_at), live);
    FakeUpstream up({.addresses = addresses});
    auto options = options_for({&up});
    options.probe = probe;
    auto r = resolve(Resolver::create(options), make_query(1, "many.lan"));
    ASSERT_TRUE(r) << c.what;
    const auto got = a_records(*r);
    ASSERT_EQ(got.size(), addresses.size()) << c.what;
    EXPECT_EQ(got[0], c.first) << c.what;
  }
}

// Each process writes its files under its own pid-named temporary directory, which TearDown
// removes.
class SystemUpstreams : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("ks-resolv-" + std::to_string(getpid()));
};

TEST_F(SystemUpstreams, ReadsNameServersOfBothFilesOnce) {
  const auto sys = [](std::string_view t) { return *base::parse_socket_address(t); };
  const auto etc = write("etc", "# comment\nsearch example\nnameserver 127.0.0.53\nnameserver 192.168.0.1\n");
  const auto both = write("both", "nameserver 192.168.0.1\n");
  const auto odd = write("odd",
                         "nameserver\nnameserver not-an-address\n  nameserver   10.0.0.2   # trailing\n"
                         "nameservers 10.0.0.3\n#nameserver 10.0.0.4\nnameserver 0.0.0.0\nnameserver ::\n"
                         "nameserver ::1\nnameserver 127.1.2.3\nnameserver 2001:db8::1\n");
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<SocketAddress> expected;
  } cases[] = {
      {"stub skipped, missing file skipped", {missing, etc}, {sys("192.168.0.1:53")}},
      {"listed in both files", {both, etc}, {sys("192.168.0.1:53")}},
      {"odd lines", {odd}, {sys("10.0.0.2:53"), sys("[2001:db8::1]:53")}},
  };
  for (const auto& c : cases) EXPECT_EQ(system_upstreams(c.files), c.expected) << c.what;
}

// The expected list is the system servers, followed by each of the six public resolvers not
// already among them.
TEST(ResolverCreate, RacesTheSystemServersThenThePublicResolvers) {
  // Building the resolver sends nothing; only its list is looked at here.
  const auto resolver = Resolver::create();
  const auto pub = public_upstreams();
  ASSERT_EQ(pub.size(), 6u);
  EXPECT_EQ(format_socket_address(pub.front()), "1.1.1.1:53");
  EXPECT_EQ(format_socket_address(pub.back()), "149.112.112.112:53");
  auto expected = system_upstreams();
  for (const auto& p : pub) {
    if (std::count(expected.begin(), expected.end(), p) == 0) expected.push_back(p);
  }
  EXPECT_EQ(resolver->upstreams(), expected);
}

}  // namespace
}  // namespace kestrune::nameshield
