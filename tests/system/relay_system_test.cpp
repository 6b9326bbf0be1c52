// Relays in network namespaces: a client, relay A, relay B and a game server joined by veth
// links in 198.18.0.0/15, which the relays treat as public and nothing routes.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "proto/handshake.h"
#include "relay/forwarder.h"
#include "relay/tests/relay_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/udp_socket.h"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::Datagram;
using kestrune::testing::NetnsTopology;
using kestrune::testing::UdpSocket;
using testing::Bytes;
using testing::bytes_of;
namespace fs = std::filesystem;

const std::string kRelayA = "198.18.1.2:443";      // as the client reaches it
const std::string kRelayB = "198.18.2.2:443";
const std::string kRelayAOnLink = "198.18.4.1:443";  // as relay B reaches it
const std::string kRelayBOnLink = "198.18.4.2:443";
const std::string kGame = "198.18.3.2:9000";

// A UDP echo server in the game namespace that also notes who sent what.
class EchoServer {
 public:
  // Members initialize in declaration order, so socket_ is bound and stop_, echo_ and mutex_ are
  // set before thread_, declared last, starts run().
  EchoServer(const std::string& bind, const std::string& netns) : socket_(bind, netns), thread_([this] { run(); }) {}
  // run() checks stop_ after each receive, so the join waits at most about one 50 ms receive
  // timeout.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy taken under the lock, so a test can poll it while run() keeps appending.
  std::vector<Datagram> received() const {
    std::lock_guard g(mutex_);
    return received_;
  }
  const UdpSocket& socket() const { return socket_; }
  // With echo off, datagrams are still recorded, just not answered; the change applies from the
  // next datagram run() handles.
  void set_echo(bool on) { echo_ = on; }

 private:
  void run() {
    while (!stop_) {
      // The short timeout bounds how long the destructor waits for the loop to see stop_.
      auto d = socket_.receive(50ms);
      if (!d) continue;
      // Noted before the echo leaves, so whoever got the echo also finds the note.
      {
        std::lock_guard g(mutex_);
        received_.push_back(*d);
      }
      // The echo goes back to the sender, which for relayed traffic is the relay's port for that
      // session, so the answer travels the relay's return path.
      if (echo_) socket_.send_to(d->from, d->bytes);
    }
  }
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> echo_{true};
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

// The client side of one session, speaking the project's own codec.
struct TunnelSession {
  // Filled in by RelaySystem::handshake; until then id is 0 and key is value-initialized.
  std::uint32_t id = 0;
  proto::Key key{};
  // packet() post-increments, so the first packet carries seq 1, the second 2, and so on.
  std::uint64_t seq = 1;

  // Each call stamps the current wall-clock time; passing std::nullopt as target builds a packet
  // that names no target, which the tests use after the session's first packet.
  Bytes packet(std::uint16_t flags, const std::optional<base::SocketAddress>& target, std::span<const std::uint8_t> payload) {
    return testing::make_packet(key, id, seq++, base::wall_clock_us(), flags, target, payload);
  }
};

// Prefixes the two bytes "PF" to a whole packet or handshake init; the peer tests send such
// datagrams to relay B and expect relay A, its peer, to handle them.
Bytes marked(const Bytes& packet) {
  Bytes out = bytes_of("PF");
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Runs an in-process forwarder inside a namespace, so every socket it opens later lives there.
class InProcessRelay {
 public:
  // The forwarder starts on runner_ inside run_in_netns, so its bound socket and any per-session
  // sockets it opens later belong to that namespace. The constructor polls ready_ for up to 200 ×
  // 10 ms = 2 s; if start fails, ready_ stays false and callers must check ready(). A null core
  // means the forwarder's own default core.
  InProcessRelay(const std::string& netns, RelayConfig config, std::unique_ptr<ForwarderCore> core = nullptr)
      : config_(std::move(config)) {
    // The lambda is mutable so the captured core can be moved once more into Forwarder::start.
    runner_ = std::thread([this, netns, core = std::move(core)]() mutable {
      kestrune::testing::run_in_netns(netns, [&] {
        auto started = core ? Forwarder::start(io_, config_, std::move(core)) : Forwarder::start(io_, config_);
        if (!started) return;
        // Holding the shared_ptr keeps the forwarder alive for as long as io_ runs.
        forwarder_ = *started;
        ready_ = true;
        io_.run();
      });
    });
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(10ms);
  }
  // Stopping io_ makes io_.run() return so runner_ can be joined; the shared session table is
  // emptied only after that join, when the loop no longer touches it.
  ~InProcessRelay() {
    io_.stop();
    runner_.join();
    config_.session_table->locked([](SessionTable::Map& m) { m.clear(); });
  }
  bool ready() const { return ready_; }

 private:
  asio::io_context io_;
  RelayConfig config_;
  std::shared_ptr<Forwarder> forwarder_;
  std::atomic<bool> ready_{false};
  std::thread runner_;
};

// Builds a config for an in-process relay: the static secret from the given pair and a fresh
// random unknown_session_key per call; everything else keeps its defaults, which callers may
// override before starting the relay.
RelayConfig test_config(const std::string& bind, const proto::StaticKeyPair& keys) {
  RelayConfig config;
  config.bind = testing::addr(bind.c_str());
  config.static_secret = std::make_shared<const proto::Key>(keys.secret);
  config.unknown_session_key = proto::generate_static_keypair().secret;
  return config;
}

class RelaySystem : public ::testing::Test {
 protected:
  std::optional<NetnsTopology> net;
  std::string client_ns, a_ns, b_ns, game_ns;
  fs::path dir;

  // The topology links the client to both relays, relay A to the game server and to relay B, and
  // nothing else, so relay B has no direct path to the game and anything it carries must go
  // through relay A. The temporary directory holds key files and other scratch files and is
  // removed in TearDown.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp with net unset and dir empty; TearDown's empty check covers
    // that case.
    if (auto reason = kestrune::testing::netns_unavailable_reason()) GTEST_SKIP() << "network namespace tests: " << *reason;
    net.emplace();
    client_ns = net->add_host("cl");
    a_ns = net->add_host("ra");
    b_ns = net->add_host("rb");
    game_ns = net->add_host("gm");
    net->link(client_ns, "198.18.1.1/24", a_ns, "198.18.1.2/24");
    net->link(client_ns, "198.18.2.1/24", b_ns, "198.18.2.2/24");
    net->link(a_ns, "198.18.3.1/24", game_ns, "198.18.3.2/24");
    net->link(a_ns, "198.18.4.1/24", b_ns, "198.18.4.2/24");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/ks-relay-sys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs the relay binary in the namespace with its key file under the test directory, so each
  // test starts from fresh keys and two relays given the same file name share one key. If the
  // listening line does not appear within 10 s, the failure is a non-fatal expectation and the
  // process is still returned.
  std::unique_ptr<ChildProcess> start_relay(const std::string& ns, const std::string& bind, const std::string& key_file,
                                            const std::string& peer = "") {
    std::vector<std::pair<std::string, std::string>> env = {
        {"RELAY_BIND", bind}, {"RELAY_KEY_PATH", (dir / key_file).string()}, {"KESTRUNE_LOG", "debug"}, {"NO_COLOR", "1"}};
    if (!peer.empty()) env.emplace_back("RELAY_PEER", peer);
    auto relay = ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN}, .env = env, .unset_env = {"RELAY_PEER"}, .netns = ns});
    EXPECT_TRUE(relay->wait_for("Tideway Relay listening for client tunnels", 10s)) << relay->output();
    return relay;
  }

  // Reads the key from the relay's log: 64 hex characters after "(hex): ", two per byte, giving 32
  // bytes; for example "0a" becomes stoi("0a", 16) = 10. If the line never appears within 5 s, the
  // value-initialized key is returned.
  static proto::Key public_key_of(const ChildProcess& relay) {
    const auto line = relay.wait_for("Tideway Relay Public Key (hex): ", 5s);
    proto::Key k{};
    if (!line) return k;
    const auto hex = line->substr(line->find("(hex): ") + 7, 64);
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
  }

  // Runs a handshake for `id` from `client` to `to`, marked for the peer when asked.
  static TunnelSession handshake(const UdpSocket& client, const std::string& to, const proto::Key& relay_public,
                                 std::uint32_t id, bool mark = false) {
    // The init buffer is sized exactly kHandshakeLen; begin_handshake fills it and returns the
    // initiator state needed to finish.
    Bytes init(proto::kHandshakeLen);
    auto initiator = proto::begin_handshake(relay_public, id, init);
    EXPECT_TRUE(initiator);
    EXPECT_TRUE(client.send_to(to, mark ? marked(init) : init));
    // Failures here are expectations, not assertions, so the test goes on with a session whose key
    // stays value-initialized and whose later checks then fail.
    const auto response = client.receive(3s);
    EXPECT_TRUE(response);
    TunnelSession s;
    s.id = id;
    if (!response || !initiator) return s;
    // The answer must come from the address the init was sent to; in the peer test that is relay
    // B, even though relay A completes the handshake.
    EXPECT_EQ(response->from, to);
    const auto key = proto::finish_handshake(*initiator, response->bytes);
    EXPECT_TRUE(key);
    if (key) s.key = *key;
    return s;
  }

  // Decodes what a client socket received within `quiet` of the previous datagram.
  static std::vector<proto::DecodedPacket> decode_all(const TunnelSession& s, const std::vector<Datagram>& got,
                                                      std::vector<Bytes>& storage) {
    // Decoded packets may refer into the bytes they came from, so storage keeps those bytes and
    // must outlive the results; reserve stops it reallocating while earlier results point into it,
    // and each call clears it.
    std::vector<proto::DecodedPacket> out;
    storage.clear();
    storage.reserve(got.size());
    for (const auto& d : got) {
      storage.push_back(d.bytes);
      auto decoded = proto::decode_packet(s.key, storage.back());
      // Every datagram must decode under the session key; one that does not is flagged and left
      // out of the result.
      EXPECT_TRUE(decoded);
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
};

// Two client sockets run separate sessions to the same game server; the test checks that each
// session gets its own relay port toward the game and that answers come back in order.
TEST_F(RelaySystem, TheGameServerSeesOneRelayPortPerSessionAndItsAnswersComeBack) {
  EchoServer game(kGame, game_ns);
  auto relay = start_relay(a_ns, "0.0.0.0:443", "a.key");
  const auto pub = public_key_of(*relay);
  UdpSocket c1("198.18.1.1:0", client_ns);
  UdpSocket c2("198.18.1.1:0", client_ns);
  auto s1 = handshake(c1, kRelayA, pub, 101);
  auto s2 = handshake(c2, kRelayA, pub, 202);

  const auto target = testing::addr(kGame.c_str());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c1.send_to(kRelayA, s1.packet(0, target, bytes_of("one-" + std::to_string(i)))));
    // Session 202 names the target only in its first packet, so its later packets rely on the
    // relay remembering the session's target.
    ASSERT_TRUE(c2.send_to(kRelayA, s2.packet(0, i == 0 ? std::optional(target) : std::nullopt, bytes_of("two"))));
  }
  std::vector<Bytes> storage;
  const auto back1 = decode_all(s1, c1.drain(500ms), storage);
  ASSERT_EQ(back1.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back1[i].header.target, target);
    // The relay numbers its own packets back to the client, so the three answers carry seq 1, 2
    // and 3.
    EXPECT_EQ(back1[i].header.seq, i + 1);
    EXPECT_EQ(Bytes(back1[i].payload.begin(), back1[i].payload.end()), bytes_of("one-" + std::to_string(i)));
  }
  EXPECT_EQ(decode_all(s2, c2.drain(200ms), storage).size(), 3u);

  std::map<std::string, std::set<std::string>> sources;  // payload prefix -> source addresses
  // Groups by the first three payload bytes: "one-0", "one-1" and "one-2" all count under "one".
  // Each session must show exactly one source, and the two sources must differ.
  for (const auto& d : game.received()) sources[std::string(d.bytes.begin(), d.bytes.begin() + 3)].insert(d.from);
  ASSERT_EQ(sources["one"].size(), 1u);
  ASSERT_EQ(sources["two"].size(), 1u);
  EXPECT_NE(*sources["one"].begin(), *sources["two"].begin());
  // The relay speaks to the game from its address on the game link, 198.18.3.1.
  EXPECT_TRUE(sources["one"].begin()->starts_with("198.18.3.1:"));
  // An interrupt is expected to end the relay with exit status 0.
  relay->send_signal(SIGINT);
  EXPECT_EQ(relay->wait_exit(5s), 0) << relay->output();
}

// One session, two client sockets: the session is opened from first, data is sent from second, so
// the relay knows two routes for the same session.
TEST_F(RelaySystem, AnswersGoOutOnEveryRouteWithParityWhenTheProbeAskedForIt) {
  EchoServer game(kGame, game_ns);
  game.set_echo(false);  // the test speaks for the game server
  auto relay = start_relay(a_ns, "198.18.1.2:443", "a.key");
  UdpSocket first("198.18.1.1:0", client_ns);
  UdpSocket second("198.18.1.1:0", client_ns);
  auto s = handshake(first, kRelayA, public_key_of(*relay), 7);
  const auto target = testing::addr(kGame.c_str());
  ASSERT_TRUE(second.send_to(kRelayA, s.packet(0, target, bytes_of("hello"))));
  ASSERT_TRUE(first.send_to(kRelayA, s.packet(proto::FLAG_PROBE, std::nullopt, Bytes{0x01})));
  const auto probe_answer = first.receive(2s);
  ASSERT_TRUE(probe_answer);
  // The probe's answer may only come back on first, the socket that sent the probe.
  EXPECT_FALSE(second.receive(200ms));  // a probe is answered on its own route only

  std::optional<std::string> relay_port;
  // Polls for up to 50 × 20 ms = 1 s until the game has recorded "hello" and thus learned the
  // relay port.
  for (int i = 0; i < 50 && !relay_port; ++i) {
    if (const auto got = game.received(); !got.empty()) relay_port = got[0].from;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(relay_port);
  // Four answers of 100, 110, 120 and 130 bytes, filled with 0x30, 0x31, 0x32 and 0x33, sent
  // straight to the session's relay port.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(game.socket().send_to(*relay_port, Bytes(100 + 10 * i, 0x30 + i)));

  // Both routes must each get the four answers plus one parity packet, five datagrams in all.
  for (const UdpSocket* route : {&first, &second}) {
    std::vector<Bytes> storage;
    const auto got = decode_all(s, route->drain(500ms), storage);
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].header.flags, 0);
      EXPECT_EQ(got[i].header.target, target);
      EXPECT_EQ(got[i].payload.size(), 100 + 10 * i);
    }
    EXPECT_EQ(got[4].header.flags, proto::FLAG_PARITY);
    // The parity packet takes the sequence number right after the last answer, and its first
    // payload byte is expected to be 4, matching the four answers sent before it.
    EXPECT_EQ(got[4].header.seq, got[3].header.seq + 1);
    EXPECT_EQ(got[4].payload[0], 4);
  }
}

// Both relays load the same key file, so they share one static key; relay B is started with relay
// A's link address as its peer.
TEST_F(RelaySystem, PeerRelaysSharingAKeyCarryMarkedPackets) {
  EchoServer game(kGame, game_ns);
  auto a = start_relay(a_ns, "0.0.0.0:443", "shared.key");
  auto b = start_relay(b_ns, "0.0.0.0:443", "shared.key", kRelayAOnLink);
  EXPECT_TRUE(b->wait_for("INFO kestrune_relay::server: Peer relay = " + kRelayAOnLink, 1s));
  EXPECT_TRUE(b->wait_for("INFO kestrune_relay::peer: Peer relay " + kRelayAOnLink +
                              ": carries client packets for sessions whose egress is the peer",
                          1s));
  const auto pub = public_key_of(*a);
  // The shared key file must give both relays the same public key.
  ASSERT_EQ(pub, public_key_of(*b));

  UdpSocket client("198.18.2.1:0", client_ns);
  // The init goes to relay B marked; handshake() then requires the answer to come from relay B.
  auto s = handshake(client, kRelayB, pub, 4242, /*mark=*/true);
  EXPECT_TRUE(a->wait_for("Completed Noise IK handshake for session 4242 with client " + client.address() +
                              " (carried by peer relay " + kRelayBOnLink + ")",
                          2s))
      << a->output();
  // Relay B must not complete the handshake itself; only relay A logs it.
  EXPECT_EQ(b->output().find("Noise IK"), std::string::npos);

  // Data is marked as well, so relay B carries it to relay A, which alone reaches the game.
  ASSERT_TRUE(client.send_to(kRelayB, marked(s.packet(0, testing::addr(kGame.c_str()), bytes_of("via b")))));
  const auto answer = client.receive(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from, kRelayB);
  const auto decoded = proto::decode_packet(s.key, answer->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), bytes_of("via b"));
  const auto seen = game.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].from.starts_with("198.18.3.1:"));  // the egress relay talks to the game
}

// Different key files: relay A must reject what relay B carries, and the client must get no
// answer.
TEST_F(RelaySystem, ARelayWithAnotherKeyRejectsPeerPackets) {
  auto a = start_relay(a_ns, "0.0.0.0:443", "a.key");
  auto b = start_relay(b_ns, "0.0.0.0:443", "b.key", kRelayAOnLink);
  UdpSocket client("198.18.2.1:0", client_ns);
  Bytes init(proto::kHandshakeLen);
  // The init is built for relay B's key, which relay A does not hold.
  ASSERT_TRUE(proto::begin_handshake(public_key_of(*b), 9, init));
  ASSERT_TRUE(client.send_to(kRelayB, marked(init)));
  EXPECT_TRUE(a->wait_for(" WARN kestrune_relay::peer: Rejected relay-to-relay packet from " + kRelayBOnLink +
                              ": Authentication failed: invalid MAC tag (possible spoofing or corruption)",
                          2s))
      << a->output();
  EXPECT_FALSE(client.receive(200ms));
}

// Runs the relay in-process so LogCapture sees its logs. A short idle timeout and sweep interval
// let the test wait out the eviction in a few seconds.
TEST_F(RelaySystem, AHostThatIsNotTheGameServerReachesNoClientAndKeepsNoSessionAlive) {
  EchoServer game(kGame, game_ns);
  const std::string sprayer_ns = net->add_host("sp");
  net->link(a_ns, "198.18.5.1/24", sprayer_ns, "198.18.5.2/24");
  testing::LogCapture logs;
  const auto keys = proto::generate_static_keypair();
  auto config = test_config("198.18.1.2:443", keys);
  config.idle_timeout = 1s;
  config.sweep_interval = 200ms;
  InProcessRelay relay(a_ns, config);
  ASSERT_TRUE(relay.ready());

  UdpSocket client("198.18.1.1:0", client_ns);
  auto s = handshake(client, kRelayA, keys.public_key, 77);
  ASSERT_TRUE(client.send_to(kRelayA, s.packet(0, testing::addr(kGame.c_str()), bytes_of("ping"))));
  ASSERT_TRUE(client.receive(2s));
  const auto relay_port = game.received().at(0).from;
  const int port = std::stoi(relay_port.substr(relay_port.rfind(':') + 1));
  // From here the session gets no real answers, so only the spray could keep it alive.
  game.set_echo(false);

  // The sprayer knows the session's port and hits it and its neighbours, 100 times a second,
  // for longer than the idle timeout.
  UdpSocket sprayer("198.18.5.2:0", sprayer_ns);
  std::size_t got_by_client = 0;
  // 2.5 s is longer than the 1 s idle timeout plus a 200 ms sweep, so the session must be evicted
  // during the spray.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    // Each round hits the session's port and two ports on each side, five datagrams, on relay A's
    // address facing the sprayer; the 10 ms receive below paces the rounds to about 100 a second.
    for (int p = port - 2; p <= port + 2; ++p) sprayer.send_to("198.18.5.1:" + std::to_string(p), bytes_of("inject"));
    if (client.receive(10ms)) ++got_by_client;
  }
  // Neither the sprayed datagrams reach the client nor do they refresh the session, which the
  // eviction log line proves.
  EXPECT_EQ(got_by_client, 0u);
  EXPECT_TRUE(logs.contains("INFO kestrune_relay::sweep: Evicted idle relay session id=77"));
}

TEST_F(RelaySystem, AJunkHandshakeFloodDoesNotStarveAGameAtTwoHundredDatagramsASecond) {
  EchoServer game(kGame, game_ns);
  const std::string flood_ns = net->add_host("fl");
  net->link(a_ns, "198.18.6.1/24", flood_ns, "198.18.6.2/24");
  auto relay = start_relay(a_ns, "0.0.0.0:443", "a.key");
  const auto pub = public_key_of(*relay);
  UdpSocket client("198.18.1.1:0", client_ns);
  auto s = handshake(client, kRelayA, pub, 31);
  // A completed handshake gives a non-default key; without it the game traffic below could not
  // decode.
  ASSERT_NE(s.key, proto::Key{});

  // Junk inits of the right shape: each one costs a key agreement unless it is turned away first.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flood_sent{0};
  // Paced by the clock, not by the sleeps: on a busy machine a 2 ms sleep can last ten times
  // that, and the flood must still reach its rate (in bigger bursts).
  constexpr double kFloodPerSecond = 4000;
  std::thread flooder([&] {
    UdpSocket f("198.18.6.2:0", flood_ns);
    Bytes junk(proto::kHandshakeLen);
    std::uint32_t n = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (!stop) {
      // due is elapsed seconds times 4000; e.g. after 12.5 ms due is 50, so a sleep that overran
      // is made up in one larger burst.
      const auto due = static_cast<std::uint32_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * kFloodPerSecond);
      while (n < due && !stop) {
        // Random bytes, then the header fields overwritten at offsets 0–1, 2, 4 and 24, so each
        // datagram has an init's shape and only its contents are junk.
        base::random_bytes(junk, "test randomness");
        junk[0] = 'K';
        junk[1] = 'S';
        base::store_be16(junk.data() + 2, proto::FLAG_HANDSHAKE_INIT);
        // Pre-increment numbers the datagrams from 1; flood_sent counts only sends that succeeded.
        base::store_be32(junk.data() + 4, ++n);
        base::store_be16(junk.data() + 24, proto::kHandshakePayloadLen);
        if (f.send_to("198.18.6.1:443", junk)) ++flood_sent;
      }
      // The sleep only yields; the rate comes from due.
      std::this_thread::sleep_for(2ms);
    }
  });

  // The game: 200 datagrams a second for five seconds, each echoed by the game server.
  constexpr int kGameDatagrams = 1000;
  const auto target = testing::addr(kGame.c_str());
  // A set of payload strings, so a duplicate answer is counted once.
  std::set<std::string> answered;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  // next moves 5 ms per datagram, 200 a second and about 5 s for 1000. It is absolute, so when a
  // send falls behind schedule the inner loop is skipped and the next send goes at once. Between
  // sends the client keeps collecting answers in 1 ms slices.
  for (int i = 0; i < kGameDatagrams; ++i) {
    ASSERT_TRUE(client.send_to(kRelayA, s.packet(0, target, bytes_of("tick " + std::to_string(i)))));
    next += 5ms;
    while (std::chrono::steady_clock::now() < next) {
      if (auto d = client.receive(1ms)) {
        if (auto p = proto::decode_packet(s.key, d->bytes)) answered.emplace(p->payload.begin(), p->payload.end());
      }
    }
  }
  // Measured before the flood stops, so the flood rate below is over the same span as the game
  // traffic.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  flooder.join();
  // Answers still in flight when the loop ended are collected here.
  for (const auto& d : client.drain(500ms)) {
    if (auto p = proto::decode_packet(s.key, d.bytes)) answered.emplace(p->payload.begin(), p->payload.end());
  }
  // E.g. 995 of 1000 answered gives 0.5 % loss.
  const double loss = 100.0 * (kGameDatagrams - static_cast<double>(answered.size())) / kGameDatagrams;
  std::printf("junk handshakes: %.0f/s from one host; game at 200/s: %zu of %d answered, loss %.2f %%\n",
              static_cast<double>(flood_sent.load()) / seconds, answered.size(), kGameDatagrams, loss);
  EXPECT_GT(flood_sent.load() / seconds, 1000.0) << "the flood was too thin to prove anything";
  EXPECT_LE(loss, 1.0);
  // The relay said so, in a bounded number of lines.
  EXPECT_TRUE(relay->wait_for("per-source handshake rate exceeded", 1s));
  relay->send_signal(SIGINT);
  EXPECT_EQ(relay->wait_exit(5s), 0);
  std::size_t lines = 0;
  const auto out = relay->output();
  // Counts each occurrence; searching from at + 1 moves past the one just found.
  for (auto at = out.find("Dropped HandshakeInit"); at != std::string::npos; at = out.find("Dropped HandshakeInit", at + 1)) {
    ++lines;
  }
  // Allows ten lines per whole ten seconds plus twenty: for 5.3 s, 5 / 10 = 0, 0 + 2 = 2, times 10
  // gives at most 20 lines.
  EXPECT_LE(lines, 10u * (static_cast<std::size_t>(seconds) / 10 + 2));
}

TEST_F(RelaySystem, WithoutVariablesTheRelayCreatesServerKeyInItsDirectoryAndListensOnPort443) {
  if (fs::exists("/opt/kestrune")) GTEST_SKIP() << "/opt/kestrune exists here, so the relay would use its key file";
  auto relay = ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN},
                                    .env = {{"KESTRUNE_LOG", "info"}, {"NO_COLOR", "1"}},
                                    .unset_env = {"RELAY_BIND", "RELAY_KEY_PATH", "RELAY_PEER", "RELAY_MAX_SESSIONS"},
                                    .netns = a_ns,
                                    .cwd = dir.string()});
  ASSERT_TRUE(relay->wait_for("Tideway Relay listening for client tunnels on 0.0.0.0:443", 10s)) << relay->output();
  EXPECT_TRUE(relay->wait_for("Generated new static server key at ./server.key", 1s)) << relay->output();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "server.key").c_str(), &st), 0);
  // The key file must hold exactly 32 bytes and be readable and writable by its owner only.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(net->exec(a_ns, {"ss", "-Huln"}).find("0.0.0.0:443 "), std::string::npos);
  // Reachable on every address of its host.
  UdpSocket client("198.18.1.1:0", client_ns);
  // Bound to the wildcard address, the relay answers on 198.18.1.2.
  const auto s = handshake(client, kRelayA, public_key_of(*relay), 5);
  EXPECT_NE(s.key, proto::Key{});
  relay->send_signal(SIGINT);
  EXPECT_EQ(relay->wait_exit(5s), 0);
}

// A core that fails on chosen datagrams, as an allocation failure or a bug would.
class FailingCore final : public ForwarderCore {
 public:
  using ForwarderCore::ForwarderCore;
  // Throws for any datagram whose first four bytes are "BOOM"; the size check keeps std::equal
  // from reading past a shorter datagram. Everything else goes to the base core unchanged.
  void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source, Now now,
                       DatagramActions& out, const PrecomputedTag* pre) override {
    if (datagram.size() >= 4 && std::equal(datagram.begin(), datagram.begin() + 4, "BOOM")) {
      throw std::runtime_error("injected receive failure");
    }
    ForwarderCore::handle_datagram(datagram, source, now, out, pre);
  }
  bool on_game_datagram_untagged(std::uint32_t id, std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                 Now now, ReturnActions& out) override {
    // Throws on the return path only when the game's datagram is exactly the four bytes "boom",
    // lowercase, unlike the receive-path trigger.
    if (Bytes(datagram.begin(), datagram.end()) == bytes_of("boom")) throw std::runtime_error("injected return failure");
    return ForwarderCore::on_game_datagram_untagged(id, datagram, source, now, out);
  }
};

// The failing core is built on the config's session table, so the forwarder and the core share one
// table. Each injected throw must cost only its own datagram.
TEST_F(RelaySystem, AnExceptionCostsOneDatagramAndForwardingGoesOn) {
  EchoServer game(kGame, game_ns);
  testing::LogCapture logs;
  const auto keys = proto::generate_static_keypair();
  auto config = test_config("198.18.1.2:443", keys);
  auto core = std::make_unique<FailingCore>(
      config.session_table, ForwarderKeys{keys.secret, config.unknown_session_key, std::nullopt}, config.idle_timeout);
  InProcessRelay relay(a_ns, config, std::move(core));
  ASSERT_TRUE(relay.ready());

  UdpSocket client("198.18.1.1:0", client_ns);
  auto s = handshake(client, kRelayA, keys.public_key, 12);
  const auto target = testing::addr(kGame.c_str());
  // Not a packet at all: the core throws before any decoding.
  ASSERT_TRUE(client.send_to(kRelayA, bytes_of("BOOM, says the receive loop")));
  // This reaches the game; the game's echo "boom" makes the return path throw, so the client never
  // sees it.
  ASSERT_TRUE(client.send_to(kRelayA, s.packet(0, target, bytes_of("boom"))));  // its echo fails on the way back
  ASSERT_TRUE(client.send_to(kRelayA, s.packet(0, target, bytes_of("after"))));
  std::vector<Bytes> storage;
  const auto back = decode_all(s, client.drain(1s), storage);
  // Of three datagrams only "after" comes back, showing the loop survived both throws.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Bytes(back[0].payload.begin(), back[0].payload.end()), bytes_of("after"));
  EXPECT_TRUE(logs.contains("ERROR kestrune_relay::forwarder: Failed to handle a datagram from 198.18.1.1:"));
  EXPECT_TRUE(logs.contains(": injected receive failure"));
  EXPECT_TRUE(logs.contains("ERROR kestrune_relay::return_path: Failed to return a datagram for session 12: "
                            "injected return failure"));
  // A second handshake is still answered by the same loop.
  EXPECT_NE(handshake(client, kRelayA, keys.public_key, 13).key, proto::Key{});
}

// Starts the forwarder by hand inside relay A's namespace, so the test can hold the Forwarder
// directly. Short timeouts let the session be swept in under a second.
TEST_F(RelaySystem, AnIdleSessionIsSweptAndItsRelayPortStopsReceiving) {
  EchoServer game(kGame, game_ns);
  testing::LogCapture logs;
  asio::io_context io;
  RelayConfig config;
  config.bind = testing::addr("198.18.1.2:443");
  config.idle_timeout = 600ms;
  config.sweep_interval = 200ms;
  const auto keys = proto::generate_static_keypair();
  config.static_secret = std::make_shared<const proto::Key>(keys.secret);
  config.unknown_session_key = proto::generate_static_keypair().secret;
  std::shared_ptr<Forwarder> forwarder;
  // Everything the forwarder opens, now and later, belongs to relay A's namespace.
  std::thread runner([&] {
    kestrune::testing::run_in_netns(a_ns, [&] {
      auto started = Forwarder::start(io, config);
      if (!started) return;
      forwarder = *started;
      io.run();
    });
  });
  // Waits up to 100 × 10 ms = 1 s for the forwarder to start.
  for (int i = 0; i < 100 && !forwarder; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(forwarder);

  UdpSocket client("198.18.1.1:0", client_ns);
  auto s = handshake(client, kRelayA, keys.public_key, 55);
  ASSERT_TRUE(client.send_to(kRelayA, s.packet(0, testing::addr(kGame.c_str()), bytes_of("ping"))));
  ASSERT_TRUE(client.receive(2s));
  const auto relay_port = game.received().at(0).from;

  game.set_echo(false);
  // Polls for up to 100 × 20 ms = 2 s for the eviction log line.
  for (int i = 0; i < 100 && !logs.contains("Evicted idle relay session id=55"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.contains("INFO kestrune_relay::sweep: Evicted idle relay session id=55"));
  // The game answers to the old relay port; the client must not receive it.
  ASSERT_TRUE(game.socket().send_to(relay_port, bytes_of("late answer")));
  EXPECT_FALSE(client.receive(300ms));
  // The session's socket is closed, not merely ignored.
  const auto port = relay_port.substr(relay_port.rfind(':'));
  std::string sockets;
  // Polls ss for up to 1 s, since the socket may close shortly after the eviction is logged.
  for (int i = 0; i < 50; ++i) {
    sockets = net->exec(a_ns, {"ss", "-Huan"});
    if (sockets.find(port + " ") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sockets.find(port + " "), std::string::npos) << sockets;

  // Same teardown order as InProcessRelay: stop the loop, join, then clear the shared table.
  io.stop();
  runner.join();
  config.session_table->locked([](SessionTable::Map& m) { m.clear(); });
}

// ---------------------------------------------------------------------------------------------
// The metrics endpoint, scraped inside relay A's host on its loopback.

const std::string kMetricsBind = "127.0.0.1:9464";

// One HTTP exchange from inside `ns`: what came back until the server closed (or 3 s passed).
std::string http_exchange(const std::string& ns, const std::string& request) {
  // Opens a TCP connection inside the namespace to port 9464 on loopback, matching kMetricsBind.
  // Returns an empty string if the socket or connect fails.
  std::string reply;
  kestrune::testing::run_in_netns(ns, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9464);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      // MSG_NOSIGNAL keeps a send to an already closed connection from raising SIGPIPE in the test
      // process.
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[8192];
      // Stops on 0 when the server closes or on -1 when the 3 s receive timeout passes or an error
      // occurs.
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
  return reply;
}

// Everything after the first blank line; empty if the reply has no end of headers.
std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// A fixture that starts relay A with the metrics endpoint on its loopback, next to an echoing game
// server, and stops both in TearDown.
class RelayMetrics : public RelaySystem {
 protected:
  std::unique_ptr<ChildProcess> relay;
  std::optional<EchoServer> game;
  static constexpr int kSessions = 3;
  static constexpr int kDatagrams = 4;  // each way, per session

  void SetUp() override {
    RelaySystem::SetUp();
    // The base SetUp may have skipped or failed; going on would use namespaces that were never
    // made.
    if (IsSkipped() || HasFatalFailure()) return;
    game.emplace(kGame, game_ns);
    relay = ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN},
                                 .env = {{"RELAY_BIND", "0.0.0.0:443"},
                                         {"RELAY_KEY_PATH", (dir / "a.key").string()},
                                         {"RELAY_METRICS_BIND", kMetricsBind},
                                         {"NO_COLOR", "1"}},
                                 .unset_env = {"RELAY_PEER"},
                                 .netns = a_ns});
    // The endpoint's announcement comes from the relay's log; the test fails here if it is missing
    // after 10 s.
    ASSERT_TRUE(relay->wait_for("Serving metrics on http://127.0.0.1:9464/metrics", 10s)) << relay->output();
  }

  // Sessions from separate client sockets, each carrying kDatagrams to the echoing game server
  // and getting them back; one of them opens a secondary session.
  void make_traffic() {
    // Sessions 500, 501 and 502, each from its own socket, each sending four 4-byte "ping"
    // datagrams and expecting four echoes within 300 ms.
    const auto pub = public_key_of(*relay);
    const auto target = testing::addr(kGame.c_str());
    for (int i = 0; i < kSessions; ++i) {
      clients.push_back(std::make_unique<UdpSocket>("198.18.1.1:0", client_ns));
      auto s = handshake(*clients.back(), kRelayA, pub, static_cast<std::uint32_t>(500 + i));
      for (int n = 0; n < kDatagrams; ++n) ASSERT_TRUE(clients.back()->send_to(kRelayA, s.packet(0, target, bytes_of("ping"))));
      EXPECT_EQ(clients.back()->drain(300ms).size(), static_cast<std::size_t>(kDatagrams));
      // Session 500 opens secondary session 900, whose id is sent as a big-endian 32-bit payload.
      if (i == 0) {
        Bytes id2(4);
        base::store_be32(id2.data(), 900);
        ASSERT_TRUE(clients.back()->send_to(kRelayA, s.packet(proto::FLAG_SECONDARY_OPEN, std::nullopt, id2)));
      }
    }
    EXPECT_TRUE(relay->wait_for("Secondary session 900 opened under session 500", 3s));
  }
  // The client sockets stay open for the rest of the test.
  std::vector<std::unique_ptr<UdpSocket>> clients;

  // Stops the relay by interrupt and expects exit 0, then the game server, before the base removes
  // the test directory.
  void TearDown() override {
    if (relay) {
      relay->send_signal(SIGINT);
      EXPECT_EQ(relay->wait_exit(5s), 0) << relay->output();
    }
    game.reset();
    RelaySystem::TearDown();
  }
};

// With 3 sessions and 4 datagrams each, the scrape must show 3 primary sessions, 1 secondary, 3
// handshakes, 12 datagrams each way and 3 × 4 × 4 = 48 client-to-game bytes. Doubled braces in
// fmt::format stand for literal braces.
TEST_F(RelayMetrics, AScrapeWhileSessionsAreLivePassesPromtoolAndCountsWhatHappened) {
  make_traffic();
  const auto reply = http_exchange(a_ns, "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << reply;
  const auto text = body_of(reply);
  for (const auto& line : {
           fmt::format("kestrune_relay_sessions{{kind=\"primary\"}} {}\n", kSessions),
           std::string("kestrune_relay_sessions{kind=\"secondary\"} 1\n"),
           fmt::format("kestrune_relay_handshakes_answered_total {}\n", kSessions),
           fmt::format("kestrune_relay_datagrams_total{{direction=\"client_to_game\"}} {}\n", kSessions * kDatagrams),
           fmt::format("kestrune_relay_datagrams_total{{direction=\"game_to_client\"}} {}\n", kSessions * kDatagrams),
           fmt::format("kestrune_relay_bytes_total{{direction=\"client_to_game\"}} {}\n", kSessions * kDatagrams * 4),
           std::string("kestrune_relay_build_info{version=\""),
           std::string("process_open_fds "),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // The skip comes after the checks above, so failures already recorded still count.
  if (kestrune::testing::run_command({"sh", "-c", "command -v promtool"}).status != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus): the scrape was not linted";
  }
  const auto file = dir / "scrape.txt";
  std::ofstream(file) << text;
  // The file path is passed as $1, so it is never spliced into the shell command text.
  const auto lint = kestrune::testing::run_command({"sh", "-c", "promtool check metrics < \"$1\"", "sh", file.string()});
  EXPECT_EQ(lint.status, 0) << lint.output;
}

TEST_F(RelayMetrics, OtherPathsBadRequestsAndCrowdsAreTurnedAway) {
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'), "HTTP/1.1 400 Bad Request\r\n"},
  };
  // Every turned-away request must also carry Connection: close.
  for (const auto& c : cases) {
    const auto reply = http_exchange(a_ns, c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.request.substr(0, 40) << " -> " << reply.substr(0, 60);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  }

  // Connections that never finish a request hold a place only up to the cap, and only for the
  // request time: past the cap the next is closed at once, and places free up again.
  std::vector<int> idle;
  // Nine connections that send nothing; the test expects the ninth to be over the cap.
  kestrune::testing::run_in_netns(a_ns, [&] {
    for (int i = 0; i < 9; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9464);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      idle.push_back(fd);
    }
  });
  char byte = 0;
  const timeval wait{2, 0};
  setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // recv returning 0 means the server closed the ninth connection within the 2 s timeout.
  EXPECT_EQ(recv(idle.back(), &byte, 1, 0), 0);  // the ninth: closed without a word
  const auto t0 = std::chrono::steady_clock::now();
  const timeval longer{8, 0};
  // The first connection must be closed by the server's request time limit, in under 6 s from
  // here.
  setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &longer, sizeof longer);
  EXPECT_EQ(recv(idle.front(), &byte, 1, 0), 0);  // the first: closed when its time ran out
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  for (const int fd : idle) close(fd);
  // Once the idle connections are closed, a normal scrape succeeds again.
  EXPECT_TRUE(http_exchange(a_ns, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// A real Prometheus server on relay A's loopback, scraping every second, sees the target up
// and the values the test caused.
TEST_F(RelayMetrics, APrometheusServerScrapesTheRelayAndAnswersQueries) {
  // The test needs the prometheus binary; without it the test is skipped.
  if (kestrune::testing::run_command({"sh", "-c", "command -v prometheus"}).status != 0) {
    GTEST_SKIP() << "prometheus not installed (Debian package prometheus)";
  }
  make_traffic();
  // Scrapes relay A's metrics address every second with a one-second timeout.
  const auto config = dir / "prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                           "scrape_configs:\n  - job_name: relay\n    static_configs:\n      - targets: ['"
                        << kMetricsBind << "']\n";
  fs::create_directories(dir / "tsdb");
  // Killed by its ChildProcess however the test ends; the namespace goes with the fixture.
  auto prometheus = ChildProcess::start({.argv = {"prometheus", "--config.file=" + config.string(),
                                                  "--storage.tsdb.path=" + (dir / "tsdb").string(),
                                                  "--web.listen-address=127.0.0.1:9490", "--log.level=warn"},
                                         .netns = a_ns,
                                         .cwd = dir.string()});
  // Queries the server's HTTP API with curl inside the namespace; -f turns HTTP errors into a
  // nonzero status, -g passes braces in queries through unchanged. Returns null on failure, and
  // parsing with exceptions off marks bad JSON as discarded.
  const auto api = [&](const std::string& path) -> nlohmann::json {
    const auto r = kestrune::testing::run_command(
        {"ip", "netns", "exec", a_ns, "curl", "-sf", "--max-time", "2", "-g", "http://127.0.0.1:9490" + path});
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.output, nullptr, false);
  };
  // An instant query must return exactly one series; its value is the string in the second slot of
  // the value pair.
  const auto value_of = [&](const std::string& query) -> std::optional<std::string> {
    const auto j = api("/api/v1/query?query=" + query);
    if (j.is_discarded() || j.is_null() || j.value("status", "") != "success") return std::nullopt;
    const auto& result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return result[0]["value"][1].get<std::string>();
  };

  // One 20 s deadline covers both the wait for the target and all the queries.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string health;
  while (std::chrono::steady_clock::now() < deadline && health != "up") {
    const auto j = api("/api/v1/targets");
    if (!j.is_discarded() && !j.is_null() && j["data"]["activeTargets"].is_array() && !j["data"]["activeTargets"].empty()) {
      health = j["data"]["activeTargets"][0].value("health", "");
    }
    if (health != "up") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(health, "up") << prometheus->output();

  const std::pair<std::string, std::string> expected[] = {
      {"kestrune_relay_sessions{kind=\"primary\"}", std::to_string(kSessions)},
      {"kestrune_relay_sessions{kind=\"secondary\"}", "1"},
      {"kestrune_relay_datagrams_total{direction=\"client_to_game\"}", std::to_string(kSessions * kDatagrams)},
      {"kestrune_relay_datagrams_total{direction=\"game_to_client\"}", std::to_string(kSessions * kDatagrams)},
      {"up{job=\"relay\"}", "1"},
  };
  for (const auto& [query, want] : expected) {
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < deadline && (got = value_of(query)) != want) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got, want) << query;
  }
}

}  // namespace
}  // namespace kestrune::relay
