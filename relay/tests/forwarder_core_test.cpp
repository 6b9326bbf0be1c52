/*
 * Unit tests for ForwarderCore, run without sockets. The Core fixture builds a core over a shared
 * SessionTable, feeds datagrams through handle_datagram, and reads the DatagramActions it fills,
 * together with captured log lines and the sessions in the table. Helpers run a full client
 * handshake against the relay's static key and build authenticated data packets. With them, each
 * test checks forwarding, replay and staleness verdicts, secondary sessions, limits, peer-relay
 * wrapping and counters. ReturnPath adds a session with two routes to test game-to-client packets,
 * parity and expiry, and PeerLink adds a peer relay address; a changed limits or peer_address
 * takes effect only when a test calls make_core again.
 */
#include "relay/forwarder_core.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "proto/handshake.h"
#include "relay/tests/relay_test_util.h"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::Bytes;
using testing::bytes_of;
using testing::LogCapture;
using testing::make_packet;

// Fixed wall-clock time in microseconds, used to stamp packets, so staleness verdicts compare
// against a known value.
constexpr std::uint64_t kWall = 1'700'000'000'000'000;
const char* const kAuthText = "Authentication failed: invalid MAC tag (possible spoofing or corruption)";

// An OutboundLink with a fixed handle; the tests compare only which link object the core holds,
// never the handle.
class FakeLink final : public OutboundLink {
 public:
  int native_handle() const noexcept override { return 1234; }
};

class Core : public ::testing::Test {
 protected:
  // The relay's static key pair, whose public half clients handshake against, and a separate
  // secret the core uses to check packets that name sessions it does not know.
  proto::StaticKeyPair relay = proto::generate_static_keypair();
  proto::Key unknown_key = proto::generate_static_keypair().secret;
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  std::optional<SocketAddress> peer_address;
  ForwarderLimits limits;
  // Members are initialised in declaration order, so table, peer_address and limits must come
  // before core. Tests that change limits or peer_address must rebuild the core.
  std::unique_ptr<ForwarderCore> core = make_core();
  // Tests advance now.mono to drive idle expiry and rate refills, and use now.wall_us to stamp and
  // judge packet timestamps.
  Now now{kWall, SteadyTime{} + 1000s};
  SocketAddress client = addr("198.18.0.2:40000");
  SocketAddress game = addr("198.18.9.9:27015");
  DatagramActions out;
  LogCapture logs;

  std::unique_ptr<ForwarderCore> make_core() {
    return std::make_unique<ForwarderCore>(table, ForwarderKeys{relay.secret, unknown_key, peer_address}, 60s, limits);
  }

  // Sends may point into the datagram, so the fixture keeps the last one alive.
  void feed(std::span<const std::uint8_t> datagram, const SocketAddress& from) {
    last_datagram.assign(datagram.begin(), datagram.end());
    // The same out is passed every time, and each assertion reads it as the result of this
    // datagram alone, for example send_count 1 and then 0.
    core->handle_datagram(last_datagram, from, now, out);
  }
  Bytes last_datagram;

  struct Begun {
    proto::HandshakeInitiator init;
    Bytes wire;
  };
  // Builds a HandshakeInit for the session id into a kHandshakeLen buffer, keeping the initiator
  // state needed to finish the handshake from the relay's answer.
  Begun begin(std::uint32_t id) {
    Bytes wire(proto::kHandshakeLen);
    auto init = proto::begin_handshake(relay.public_key, id, wire, now.wall_us);
    EXPECT_TRUE(init);
    return {std::move(*init), wire};
  }

  // A full handshake from `from`; the session key.
  proto::Key handshake(std::uint32_t id, const SocketAddress& from) {
    // Expects exactly one send, the relay's response, and derives the session key from its bytes.
    auto b = begin(id);
    feed(b.wire, from);
    EXPECT_EQ(out.send_count, 1u);
    auto key = proto::finish_handshake(b.init, out.sends[0].bytes);
    EXPECT_TRUE(key);
    return key ? *key : proto::Key{};
  }

  Bytes data(const proto::Key& key, std::uint32_t id, std::uint64_t seq, std::optional<SocketAddress> target,
             std::string_view payload = "game", std::uint16_t flags = 0) {
    // An authenticated data packet stamped with the current wall time. A target of nullopt leaves
    // the destination to the session's bound target.
    return make_packet(key, id, seq, now.wall_us, flags, target, testing::bytes_of(payload));
  }

  template <class F>
  auto with_session(std::uint32_t id, F&& f) {
    // Runs f under the table lock; m.at throws if the session is gone, which fails the test.
    return table->locked([&](SessionTable::Map& m) { return f(m.at(id)); });
  }
  bool has_session(std::uint32_t id) {
    return table->locked([&](SessionTable::Map& m) { return m.contains(id); });
  }

  // Copies the sends, so they stay valid after the next feed reuses out.
  std::vector<Send> sends() const { return {out.view().begin(), out.view().end()}; }
};

TEST_F(Core, HandshakeIsAnsweredAndAByteIdenticalRepeatGetsTheCachedResponse) {
  // The second feed repeats the exact bytes: the cached response comes back byte for byte and no
  // log line is written, so the repeat starts no new handshake.
  auto b = begin(7);
  feed(b.wire, client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToClient);
  EXPECT_EQ(out.sends[0].to, client);
  const Bytes first(out.sends[0].bytes.begin(), out.sends[0].bytes.end());
  ASSERT_TRUE(proto::finish_handshake(b.init, first));
  EXPECT_EQ(logs.count("INFO kestrune_relay::forwarder: Noise IK handshake: new session established id=7"), 1u);
  EXPECT_EQ(logs.count("Completed Noise IK handshake for session 7 with client 198.18.0.2:40000"), 1u);

  logs.clear();
  feed(b.wire, client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(Bytes(out.sends[0].bytes.begin(), out.sends[0].bytes.end()), first);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Core, ADifferentHandshakeReplacesTheKeyAndOldPacketsFailAuthentication) {
  const auto old_key = handshake(7, client);
  feed(data(old_key, 7, 1, game), client);
  EXPECT_EQ(out.send_count, 1u);

  const auto new_key = handshake(7, client);
  ASSERT_NE(old_key, new_key);
  EXPECT_EQ(logs.count("new session established id=7"), 1u);  // the record lived on
  logs.clear();
  // Seq 2 is new, so the packet fails on authentication, not replay: its tag no longer matches the
  // replaced key.
  feed(data(old_key, 7, 2, game), client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count(fmt::format(" WARN kestrune_relay::forwarder: Rejected invalid or unauthenticated packet for "
                                   "session 7 from 198.18.0.2:40000: {}",
                                   kAuthText)),
            1u);
  // The window, bound target and counters survived the new key.
  feed(data(new_key, 7, 3, std::nullopt), client);
  // No target is given, so arriving at game shows that the bound target survived the re-key.
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].to, game);
}

TEST_F(Core, InvalidHandshakeIsRejectedWithItsError) {
  auto b = begin(7);
  b.wire[60] ^= 1;  // client ephemeral key: the tag no longer matches
  feed(b.wire, client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count("WARN kestrune_relay::forwarder: Rejected invalid HandshakeInit from 198.18.0.2:40000: "
                       "Handshake authentication tag verification failed"),
            1u);
  // A rejected init leaves no session behind.
  EXPECT_FALSE(has_session(7));
}

TEST_F(Core, ShortDatagramsAreIgnoredWithoutALogLine) {
  const auto key = handshake(7, client);
  logs.clear();
  const auto packet = data(key, 7, 1, game);
  // A 47-byte prefix of a valid packet, the two-byte peer marker alone, one byte and nothing are
  // all dropped silently.
  for (const Bytes& d : {Bytes(packet.begin(), packet.begin() + 47), bytes_of("PF"), bytes_of("P"), Bytes{}}) {
    feed(d, client);
    EXPECT_EQ(out.send_count, 0u);
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Core, UnknownSessionsAreCheckedAgainstTheUnknownSessionKey) {
  // Signed with the relay's static secret, which is not the unknown-session key, so the tag check
  // fails and no record is made.
  feed(data(relay.secret, 99, 1, game), client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count(fmt::format("Rejected invalid or unauthenticated packet for session 99 from 198.18.0.2:40000: {}",
                                   kAuthText)),
            1u);
  EXPECT_FALSE(has_session(99));

  // Only a packet that really carries the unknown-session key passes, as happens when its
  // session expires between the key choice and the update; it gets a fresh record.
  feed(data(unknown_key, 99, 1, game), client);
  EXPECT_EQ(logs.count("INFO kestrune_relay::forwarder: New client session established: id=99, route=198.18.0.2:40000"),
            1u);
  EXPECT_TRUE(has_session(99));
}

TEST_F(Core, ReplayVerdictsDecideForwardingAndAreLogged) {
  const auto key = handshake(7, client);
  feed(data(key, 7, 10, game), client);
  EXPECT_EQ(out.send_count, 1u);
  feed(data(key, 7, 10, game), client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count("DEBUG kestrune_relay::forwarder: Duplicate packet discarded: seq=10, session=7"), 1u);

  // Timestamped 5.5 s before the relay's clock: a new sequence number is still refused as stale.
  const auto stale = make_packet(key, 7, 11, now.wall_us - 5'500'000, 0, game, bytes_of("x"));
  feed(stale, client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count(" WARN kestrune_relay::forwarder: Stale packet discarded: seq=11, session=7"), 1u);
  // Both still count as activity on the route.
  EXPECT_EQ(with_session(7, [](Session& s) { return s.routes.size(); }), 1u);
}

TEST_F(Core, ProbesAreAnsweredOnTheirRouteAndSetReturnParity) {
  const auto key = handshake(7, client);
  const auto other = addr("198.18.0.3:40001");
  feed(data(key, 7, 1, game), other);  // a second route

  // A probe with payload byte 1, stamped 1 ms earlier. The answer echoes that timestamp and the
  // probe's seq 5 in a 16-byte payload, and return parity is turned on.
  const auto probe = make_packet(key, 7, 5, now.wall_us - 1000, proto::FLAG_PROBE, std::nullopt, Bytes{0x01});
  feed(probe, client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].to, client);
  auto answer = proto::decode_packet(key, out.sends[0].bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.flags, proto::FLAG_PROBE);
  // The answer uses the session's own outgoing numbering, which starts at 1, independent of the
  // probe's seq.
  EXPECT_EQ(answer->header.seq, 1u);
  EXPECT_EQ(answer->header.timestamp_us, now.wall_us);
  EXPECT_FALSE(answer->header.target);
  ASSERT_EQ(answer->payload.size(), 16u);
  EXPECT_EQ(base::load_be64(answer->payload.data()), now.wall_us - 1000);
  EXPECT_EQ(base::load_be64(answer->payload.data() + 8), 5u);
  EXPECT_TRUE(with_session(7, [](Session& s) { return s.return_fec; }));

  // A duplicate is answered again (with the next number) and logged as a duplicate.
  feed(probe, client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(proto::decode_packet(key, out.sends[0].bytes)->header.seq, 2u);
  EXPECT_EQ(logs.count("Duplicate packet discarded: seq=5, session=7"), 1u);

  // A stale probe changes nothing and gets no answer.
  feed(make_packet(key, 7, 6, now.wall_us + 2'500'000, proto::FLAG_PROBE, std::nullopt, Bytes{}), client);
  // A timestamp 2.5 s in the future is refused as well, so ages are bounded in both directions.
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_TRUE(with_session(7, [](Session& s) { return s.return_fec; }));

  // An empty probe clears parity.
  feed(make_packet(key, 7, 7, now.wall_us, proto::FLAG_PROBE, std::nullopt, Bytes{}), client);
  EXPECT_EQ(out.send_count, 1u);
  EXPECT_FALSE(with_session(7, [](Session& s) { return s.return_fec; }));
}

TEST_F(Core, SecondarySessionsInheritRoutesAndParityAndTheOldestIsEvictedPastTheCap) {
  const auto key = handshake(7, client);
  const auto other = addr("198.18.0.3:40001");
  // A parity-on probe from a second address gives session 7 two routes and return_fec before any
  // secondary opens, so the test can check that a secondary inherits both.
  feed(make_packet(key, 7, 1, now.wall_us, proto::FLAG_PROBE, std::nullopt, Bytes{0x01}), other);
  std::uint64_t seq = 2;
  // Each open is a FLAG_SECONDARY_OPEN packet whose 4-byte big-endian payload names the new id;
  // the relay sends nothing back.
  auto open = [&](std::uint32_t id2) {
    Bytes p(4);
    base::store_be32(p.data(), id2);
    feed(make_packet(key, 7, seq++, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, p), client);
    EXPECT_EQ(out.send_count, 0u);
  };

  open(7);  // its own id
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(with_session(7, [](Session& s) { return s.secondary_count(); }), 0u);

  open(1000);
  EXPECT_EQ(logs.count("INFO kestrune_relay::forwarder: Secondary session 1000 opened under session 7"), 1u);
  with_session(1000, [&](Session& s) {
    // The secondary's key is derived from the primary's session key and the secondary id.
    EXPECT_EQ(s.key, proto::derive_secondary_key(key, 1000));
    EXPECT_TRUE(s.return_fec);
    const auto routes = s.routes.view();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].client, client);
    EXPECT_EQ(routes[1].client, other);
  });
  // The secondary session carries traffic of its own under the derived key.
  feed(data(proto::derive_secondary_key(key, 1000), 1000, 1, game), client);
  EXPECT_EQ(out.send_count, 1u);

  // Ids 1001 to 2023, together with 1000, fill kMaxSecondaries = 1024 exactly, and nothing has
  // been evicted yet.
  for (std::uint32_t id2 = 1001; id2 < 1000 + kMaxSecondaries; ++id2) open(id2);
  EXPECT_EQ(table->size(), 1u + kMaxSecondaries);
  EXPECT_FALSE(logs.contains("Evicted oldest secondary session"));
  open(1000);  // already known: nothing is evicted
  EXPECT_EQ(table->size(), 1u + kMaxSecondaries);

  // A new id past the cap evicts the oldest, 1000. The table stays at 1 + 1024, and re-opening
  // 1000 earlier did not renew its age.
  open(5000);
  EXPECT_FALSE(has_session(1000));
  EXPECT_TRUE(has_session(5000));
  EXPECT_EQ(table->size(), 1u + kMaxSecondaries);
  EXPECT_EQ(with_session(7, [](Session& s) { return s.secondary_count(); }), kMaxSecondaries);
  EXPECT_EQ(logs.count("DEBUG kestrune_relay::forwarder: Evicted oldest secondary session 1000 from session 7"), 1u);
}

// A receive batch has its tags computed before any of it is handled. A datagram whose session
// key changed earlier in the same batch (a new handshake) must get the verdict of its key at its own turn, never the one of the batch start.
TEST_F(Core, BatchTagsGiveEachDatagramTheVerdictOfTheKeyAtItsTurn) {
  // Secondary 1000 is opened under 7, so when 7 re-keys in the middle of the batch, the
  // secondary's key stays as it was.
  const auto k7 = handshake(7, client);
  const auto k8 = handshake(8, client);
  Bytes open_payload(4);
  base::store_be32(open_payload.data(), 1000);
  feed(make_packet(k7, 7, 1, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, open_payload), client);
  const auto k1000_old = proto::derive_secondary_key(k7, 1000);
  const auto k1000_new = proto::derive_secondary_key(k8, 1000);
  ASSERT_EQ(with_session(1000, [](Session& s) { return s.key; }), k1000_old);
  logs.clear();

  auto bad_tag = data(k8, 8, 2, game);
  bad_tag[40] ^= 1;
  const auto fresh_handshake = begin(7);
  struct Step {
    Bytes datagram;
    bool precomputed;
    std::size_t game_sends;
  };
  // Each step gives whether precompute_tags can tag it from the state at batch start, and how many
  // game sends its handling yields. The handshake and the 47-byte filler get no precomputed tag.
  std::vector<Step> steps = {
      {data(k8, 8, 1, game), true, 1},
      {bad_tag, true, 0},
      {fresh_handshake.wire, false, 0},  // session 7 gets a new key here
      {data(k7, 7, 5, game), true, 0},   // tagged with the replaced key
      // Another session naming 7's secondary is refused: the key stays the one 7 gave it.
      {make_packet(k8, 8, 3, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, open_payload), true, 0},
      {data(k1000_new, 1000, 1, game), true, 0},
      {data(k1000_old, 1000, 2, game), true, 1},
      {data(k8, 99, 1, game), true, 0},  // unknown session
      {Bytes(47, 0x4B), false, 0},
      {data(k8, 8, 1, game), true, 0},  // duplicate
  };
  std::vector<std::span<const std::uint8_t>> batch;
  for (const auto& st : steps) batch.emplace_back(st.datagram);
  // Tags are computed once for the whole batch, before the handshake inside the batch changes
  // session 7's key.
  std::vector<PrecomputedTag> tags(steps.size());
  core->precompute_tags(batch, tags);

  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(tags[i].valid, steps[i].precomputed) << "datagram " << i;
    // Each datagram is handled with its own tag. The fourth step has a valid precomputed tag for
    // the old k7, yet it is rejected, because the key changed before its turn.
    core->handle_datagram(batch[i], client, now, out, &tags[i]);
    std::size_t to_game = 0;
    for (const auto& snd : out.view()) to_game += snd.kind == SendKind::ToGame ? 1 : 0;
    EXPECT_EQ(to_game, steps[i].game_sends) << "datagram " << i;
  }
  EXPECT_NE(with_session(7, [](Session& s) { return s.key; }), k7);
  EXPECT_EQ(with_session(1000, [](Session& s) { return s.key; }), k1000_old);
  EXPECT_EQ(logs.count("Refused secondary session 1000 under session 8: the id belongs to another session"), 1u);
  const auto rejected = [&](std::uint32_t id) {
    return logs.count(fmt::format("Rejected invalid or unauthenticated packet for session {} from 198.18.0.2:40000: {}",
                                  id, kAuthText));
  };
  // One authentication rejection each: the altered tag for 8, the replaced key for 7, the other
  // session's derived key for 1000, and the unknown session 99.
  EXPECT_EQ(rejected(8), 1u);
  EXPECT_EQ(rejected(7), 1u);
  EXPECT_EQ(rejected(1000), 1u);
  EXPECT_EQ(rejected(99), 1u);
  EXPECT_EQ(logs.count("Completed Noise IK handshake for session 7"), 1u);
  EXPECT_EQ(logs.count("Duplicate packet discarded: seq=1, session=8"), 1u);
}

TEST_F(Core, SecondaryOpensCannotReKeySessionsOfOtherClients) {
  const auto k7 = handshake(7, client);
  const auto k8 = handshake(8, addr("198.18.0.9:5000"));
  std::uint64_t seq7 = 1, seq8 = 1;
  auto open = [&](const proto::Key& key, std::uint32_t id, std::uint64_t& seq, std::uint32_t id2) {
    Bytes p(4);
    base::store_be32(p.data(), id2);
    feed(make_packet(key, id, seq++, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, p), client);
  };
  auto key_of = [&](std::uint32_t id) { return with_session(id, [](Session& s) { return s.key; }); };

  open(k7, 7, seq7, 1000);
  open(k8, 8, seq8, 2000);
  // Each case opens named under session 7 and checks its key afterwards. Another client's primary
  // or secondary keeps its own key, and the opener's own secondary keeps the key it already
  // derived.
  struct Case {
    const char* name;
    std::uint32_t opener;
    std::uint32_t named;
    proto::Key key_after;
  } cases[] = {
      {"another client's primary session", 7, 8, k8},
      {"another client's secondary session", 7, 2000, proto::derive_secondary_key(k8, 2000)},
      {"the opener's own secondary, opened again", 7, 1000, proto::derive_secondary_key(k7, 1000)},
  };
  for (const auto& c : cases) {
    if (c.opener == 7) open(k7, 7, seq7, c.named);
    EXPECT_EQ(key_of(c.named), c.key_after) << c.name;
  }
  EXPECT_EQ(logs.count("WARN kestrune_relay::forwarder: Refused secondary session 8 under session 7: the id belongs "
                       "to another session"),
            1u);
  EXPECT_EQ(logs.count("Refused secondary session 2000 under session 7"), 1u);
  // The refused opens did not enter 7's books, so its eviction can never reach them.
  EXPECT_EQ(with_session(7, [](Session& s) { return s.secondary_count(); }), 1u);

  // Once someone completes a handshake for a secondary's id, the id is theirs.
  const auto taken = handshake(1000, addr("198.18.0.10:6000"));
  open(k7, 7, seq7, 1000);
  // Session 7 opening 1000 again leaves the new owner's handshake key in place.
  EXPECT_EQ(key_of(1000), taken);
}

TEST_F(Core, TheSessionCapRefusesNewSessionsWithBoundedWarnings) {
  // A cap of three: primaries 1 and 2 plus secondary 100 fill it, so secondaries count toward the
  // cap.
  limits.max_sessions = 3;
  core = make_core();
  const auto k1 = handshake(1, client);
  handshake(2, client);
  Bytes p(4);
  base::store_be32(p.data(), 100);
  feed(make_packet(k1, 1, 1, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, p), client);
  ASSERT_EQ(table->size(), 3u);

  // At the cap: a new handshake gets no answer and no session, before any key agreement.
  for (std::uint32_t id = 10; id < 40; ++id) {
    feed(begin(id).wire, client);
    EXPECT_EQ(out.send_count, 0u);
  }
  base::store_be32(p.data(), 101);
  feed(make_packet(k1, 1, 2, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, p), client);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_FALSE(has_session(101));
  const auto refusals = logs.count("WARN kestrune_relay::forwarder: Refused new session ");
  // Thirty-one refusals (thirty handshakes and one open) are cut in the log to at most
  // LogLimiter's default burst.
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, base::LogLimiter::kDefaultBurst);
  EXPECT_TRUE(logs.contains("Refused new session 10: the relay holds its maximum of 3 sessions"));
  EXPECT_FALSE(logs.contains("Noise IK handshake: new session established id=10"));

  // Known sessions still handshake again, and a freed place is taken by the next newcomer.
  handshake(2, client);
  // 61 s later every session is past the 60 s idle timeout given to make_core, so the sweep frees
  // places and the newcomer 50 is admitted.
  now.mono += 61s;
  core->sweep(now.mono);
  handshake(50, client);
  EXPECT_TRUE(has_session(50));
}

TEST_F(Core, HandshakeFloodsAreCutPerSourceAndForTheWholeRelay) {
  // Limits given as {rate per second, burst}: each source gets 2/s with a burst of 4, and the
  // relay as a whole gets 1/s with a burst of 10.
  limits.handshakes_per_source = {2, 4};
  limits.handshakes_per_relay = {1, 10};
  core = make_core();
  const auto flooder = addr("198.18.0.66:1000");
  auto answered = [&](const SocketAddress& from, int count, std::uint32_t first_id) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      feed(begin(first_id + static_cast<std::uint32_t>(i)).wire, from);
      n += out.send_count == 1 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(answered(flooder, 20, 1000), 4);  // the burst, whatever port it comes from
  // The same host on another port shares the flooder's bucket, so sources are told apart by IP
  // address alone.
  EXPECT_EQ(answered(addr("198.18.0.66:2000"), 5, 2000), 0);
  EXPECT_EQ(answered(client, 1, 3000), 1);  // another address is not held up
  now.mono += 1s;
  EXPECT_EQ(answered(flooder, 5, 4000), 2);  // refilled at its rate
  // Many sources together meet the relay's budget: 10, less the 7 used, plus 1 for the second.
  int others = 0;
  for (int i = 0; i < 10; ++i) others += answered(addr(fmt::format("198.18.1.{}:9", i).c_str()), 1, 5000 + i);
  EXPECT_EQ(others, 4);
  const auto dropped = logs.count("WARN kestrune_relay::forwarder: Dropped HandshakeInit from ");
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, base::LogLimiter::kDefaultBurst);
  EXPECT_TRUE(logs.contains("Dropped HandshakeInit from 198.18.0.66:1000: per-source handshake rate exceeded"));
  // A repeat of an answered init costs no key agreement and is not metered.
  const auto b = begin(6000);
  feed(b.wire, addr("198.18.2.1:9"));
  EXPECT_EQ(out.send_count, 0u);  // the relay budget is spent
  now.mono += 1s;
  feed(b.wire, addr("198.18.2.1:9"));
  // One second refills one relay token, which the first answer spends; the ten repeats that follow
  // are served from the cache and spend nothing.
  ASSERT_EQ(out.send_count, 1u);
  for (int i = 0; i < 10; ++i) {
    feed(b.wire, addr("198.18.2.1:9"));
    EXPECT_EQ(out.send_count, 1u);
  }
}

TEST_F(Core, RepeatedRejectionsLogABoundedNumberOfLinesPerKind) {
  const auto key = handshake(7, client);
  logs.clear();
  const proto::Key stranger = proto::generate_static_keypair().secret;
  // Each round makes three kinds of rejection: a tampered init, a packet for unknown session 99
  // under a stranger's key, and a private target that writes two lines.
  for (int i = 0; i < 100; ++i) {
    auto init = begin(static_cast<std::uint32_t>(100 + i)).wire;
    init[40] ^= 1;
    // Every round uses its own address, so the per-source handshake rate does not hide the
    // rejections being counted.
    feed(init, addr(fmt::format("198.18.3.{}:1", i % 200).c_str()));
    feed(data(stranger, 99, static_cast<std::uint64_t>(i + 1), game), client);
    feed(data(key, 7, static_cast<std::uint64_t>(i + 1), addr("192.168.1.10:27015")), client);
  }
  for (const char* kind : {"Rejected invalid HandshakeInit from ", "Rejected invalid or unauthenticated packet",
                           "is private/internal IP (not allowed)", "rejected by allowlist policy"}) {
    EXPECT_GE(logs.count(kind), 1u) << kind;
    EXPECT_LE(logs.count(kind), base::LogLimiter::kDefaultBurst) << kind;
  }
  // Both lines of a refused private target go together.
  EXPECT_EQ(logs.count("is private/internal IP (not allowed)"), logs.count("rejected by allowlist policy"));
}

TEST_F(Core, RoutesKeepTheFourNewestInOrderOfFirstUse) {
  const auto key = handshake(7, addr("198.18.0.2:1"));
  for (std::uint16_t port = 2; port <= 5; ++port) {
    // Ports 2 to 5 add four routes to the one from the handshake; the oldest route, port 1, is
    // dropped.
    feed(data(key, 7, port, game), SocketAddress::v4({198, 18, 0, 2}, port));
  }
  feed(data(key, 7, 6, game), SocketAddress::v4({198, 18, 0, 2}, 3));  // known: no change
  with_session(7, [](Session& s) {
    const auto routes = s.routes.view();
    ASSERT_EQ(routes.size(), 4u);
    // Port 3 was used again but did not move, so the order stays ports 2, 3, 4, 5.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(routes[i].client.port, i + 2);
  });
}

TEST(PublicAddressRule, RefusesPrivateReservedAndZeroPortTargets) {
  struct Case {
    const char* target;
    bool is_public;
  };
  // Pairs on each side of each boundary: 172.16/12, 100.64/10, 169.254/16, 224 and up, and 0/8.
  // Port 0 is refused on a public address, and the IPv6 target is refused as well.
  const Case cases[] = {
      {"8.8.8.8:53", true},          {"198.18.3.2:9000", true},    {"192.168.1.10:27015", false},
      {"172.31.0.1:27015", false},   {"172.16.0.1:27015", false},  {"172.32.0.1:27015", true},
      {"172.15.255.255:1", true},    {"8.8.8.8:0", false},         {"100.63.255.255:1", true},
      {"100.64.0.1:1", false},       {"100.127.255.255:1", false}, {"100.128.0.1:1", true},
      {"169.254.1.1:1", false},      {"169.253.1.1:1", true},      {"224.0.0.1:1", false},
      {"255.255.255.255:1", false},  {"223.255.255.255:1", true},  {"0.1.2.3:1", false},
      {"10.1.2.3:1", false},         {"127.0.0.1:1", false},       {"192.169.0.1:1", true},
      {"[2001:db8::1]:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_target(addr(c.target)), c.is_public) << c.target;
}

TEST_F(Core, TheFirstForwardedTargetBindsTheSession) {
  const auto key = handshake(7, client);
  const auto first = addr("8.8.8.8:53");
  // Before any binding, a packet without a target has nowhere to go.
  feed(data(key, 7, 1, std::nullopt), client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count(" WARN kestrune_relay::forwarder: Rejected packet for session 7: no target specified"), 1u);

  feed(data(key, 7, 2, first), client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToGame);
  EXPECT_EQ(out.sends[0].to, first);
  EXPECT_EQ(Bytes(out.sends[0].bytes.begin(), out.sends[0].bytes.end()), bytes_of("game"));

  // Once the session is bound, a different explicit target is refused and logged with both
  // addresses.
  feed(data(key, 7, 3, addr("1.1.1.1:53")), client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count("Rejected packet for session 7: destination mismatch (packet target=1.1.1.1:53, "
                       "bound=8.8.8.8:53)"),
            1u);
  // Leaving the target out now uses the bound one.
  feed(data(key, 7, 4, std::nullopt), client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].to, first);
}

TEST_F(Core, APrivateFirstTargetIsRefusedAndLeavesTheSessionUnbound) {
  const auto key = handshake(7, client);
  logs.clear();
  feed(data(key, 7, 1, addr("192.168.1.10:27015")), client);
  EXPECT_EQ(out.send_count, 0u);
  const auto lines = logs.lines();
  // Exactly two lines for one refusal: the private-address reason and the allowlist verdict.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN kestrune_relay::forwarder: Rejected packet for session 7: target 192.168.1.10:27015 "
                          "is private/internal IP (not allowed)"),
            std::string::npos);
  EXPECT_NE(lines[1].find("Rejected packet for session 7: target 192.168.1.10:27015 rejected by allowlist policy"),
            std::string::npos);
  EXPECT_FALSE(with_session(7, [](Session& s) { return s.bound_target.has_value(); }));
  feed(data(key, 7, 2, addr("172.32.0.1:27015")), client);
  EXPECT_EQ(out.send_count, 1u);
}

TEST_F(Core, ALostClientPacketIsRebuiltFromParityAndForwarded) {
  const auto key = handshake(7, client);
  proto::FecEncoder encoder;
  const auto target6 = proto::target6_of(game);
  const std::string payloads[] = {"first", "second!", "third packet", "4"};
  std::optional<std::span<const std::uint8_t>> block;
  // The test's own encoder groups packets 1 to 4 as a client would. Packet 3 is never sent, and
  // the fourth add returns the parity block.
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto p = bytes_of(payloads[i]);
    block = encoder.add(i + 1, target6, p);
    if (i != 2) {
      feed(data(key, 7, i + 1, game, payloads[i]), client);
      EXPECT_EQ(out.send_count, 1u);
    }
  }
  ASSERT_TRUE(block);
  const Bytes parity(block->begin(), block->end());
  // Parity for the group 1 to 4 with 3 missing lets the relay rebuild "third packet" and forward
  // it to game, the target that was fed to the encoder.
  feed(make_packet(key, 7, 5, now.wall_us, proto::FLAG_PARITY, std::nullopt, parity), client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToGame);
  EXPECT_EQ(out.sends[0].to, game);
  EXPECT_EQ(Bytes(out.sends[0].bytes.begin(), out.sends[0].bytes.end()), bytes_of("third packet"));
  EXPECT_EQ(logs.count("DEBUG kestrune_relay::forwarder: Rebuilt lost packet seq=3 for session 7 from parity"), 1u);

  // The rebuilt number now counts as received: the late original is a duplicate.
  feed(data(key, 7, 3, game, payloads[2]), client);
  EXPECT_EQ(out.send_count, 0u);
}

TEST_F(Core, TheFirstForwardAsksForAnOutboundSocketAndLaterOnesCarryIt) {
  const auto key = handshake(7, client);
  feed(data(key, 7, 1, game), client);
  EXPECT_TRUE(out.needs_outbound);
  EXPECT_EQ(out.session_id, 7u);
  auto link = std::make_shared<FakeLink>();
  // The first attach installs the link. A later attach returns the installed link instead, so of
  // two sockets made meanwhile, only one is used.
  const auto attached = core->attach_outbound(7, link);
  EXPECT_TRUE(attached.installed);
  EXPECT_EQ(attached.link, link);
  // A second socket made meanwhile is not taken.
  const auto again = core->attach_outbound(7, std::make_shared<FakeLink>());
  EXPECT_FALSE(again.installed);
  EXPECT_EQ(again.link, link);

  feed(data(key, 7, 2, game), client);
  EXPECT_FALSE(out.needs_outbound);
  EXPECT_EQ(out.outbound, link);
  // Attaching to an unknown session installs nothing and returns no link.
  EXPECT_FALSE(core->attach_outbound(99, std::make_shared<FakeLink>()).link);
}

class ReturnPath : public Core {
 protected:
  proto::Key key;
  SocketAddress second = addr("198.18.0.3:40001");
  ReturnActions ret;

  // The session's first route is client, from the handshake, and its second is second, added by a
  // data packet that also binds game as the target.
  void SetUp() override {
    key = handshake(7, client);
    feed(data(key, 7, 1, game), second);
  }
  proto::DecodedPacket decode(std::span<const std::uint8_t> p) {
    auto d = proto::decode_packet(key, p);
    EXPECT_TRUE(d);
    return d ? *d : proto::DecodedPacket{};
  }
  // A probe whose single payload byte turns return parity on (1) or off (0); its answer uses up
  // one outgoing sequence number.
  void set_parity(bool on, std::uint64_t seq) {
    feed(make_packet(key, 7, seq, now.wall_us, proto::FLAG_PROBE, std::nullopt, Bytes{static_cast<std::uint8_t>(on)}),
         client);
  }
  // A game datagram of size bytes from the bound game address. ret receives the packets to send
  // and the routes to send them on.
  bool game_says(std::size_t size) {
    const Bytes datagram(size, 0x5A);
    return core->on_game_datagram(7, datagram, game, now, ret);
  }
};

TEST_F(ReturnPath, EveryRouteGetsTheAnswerOldestFirst) {
  ASSERT_TRUE(game_says(100));
  const auto routes = ret.routes.view();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].client, client);
  EXPECT_EQ(routes[1].client, second);
  // One data packet serves all routes. Its header carries the game address as the target and seq
  // 1, the first return number.
  const auto d = decode(ret.data_packet);
  EXPECT_EQ(d.header.flags, 0);
  EXPECT_EQ(d.header.seq, 1u);
  EXPECT_EQ(d.header.session_id, 7u);
  EXPECT_EQ(d.header.timestamp_us, now.wall_us);
  EXPECT_EQ(d.header.target, game);
  EXPECT_EQ(d.payload.size(), 100u);
  EXPECT_TRUE(ret.parity_packet.empty());
  // send_on_route turns a route and a packet into a Send; a direct route gives a ToClient send to
  // that client.
  const auto s = core->send_on_route(routes[1], ret.data_packet, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, SendKind::ToClient);
  EXPECT_EQ(s->to, second);
}

TEST_F(ReturnPath, ParityFollowsEveryFourthProtectedDatagram) {
  set_parity(true, 2);  // the probe answer takes seq 1
  ASSERT_TRUE(game_says(1300));  // 2
  ASSERT_TRUE(game_says(1301));  // 3: too long to protect
  ASSERT_TRUE(game_says(10));    // 4
  // The sizes mark the limits: up to 1300 bytes are protected by parity, and up to 1452 bytes are
  // carried.
  EXPECT_TRUE(ret.parity_packet.empty());
  ASSERT_TRUE(game_says(1452));  // 5: carried, not protected
  ASSERT_TRUE(game_says(20));    // 6
  EXPECT_TRUE(ret.parity_packet.empty());
  ASSERT_TRUE(game_says(30));    // 7 completes the group 2, 4, 6, 7
  EXPECT_EQ(decode(ret.data_packet).header.seq, 7u);
  ASSERT_FALSE(ret.parity_packet.empty());
  const auto parity = decode(ret.parity_packet);
  EXPECT_EQ(parity.header.seq, 8u);
  EXPECT_EQ(parity.header.flags, proto::FLAG_PARITY);
  EXPECT_FALSE(parity.header.target);
  ASSERT_GE(parity.payload.size(), 33u);
  // Parity payload: a count byte of 4, then the four protected sequence numbers as 8-byte
  // big-endian values at offsets 1, 9, 17 and 25, which makes 33 bytes.
  EXPECT_EQ(parity.payload[0], 4);
  EXPECT_EQ(base::load_be64(parity.payload.data() + 1), 2u);
  EXPECT_EQ(base::load_be64(parity.payload.data() + 9), 4u);
  EXPECT_EQ(base::load_be64(parity.payload.data() + 17), 6u);
  EXPECT_EQ(base::load_be64(parity.payload.data() + 25), 7u);

  // A datagram too long to carry uses up its number.
  ASSERT_TRUE(game_says(1453));
  // No data packet comes out, but seq 9 is used up, so after parity at 8 the next packet is 10.
  EXPECT_TRUE(ret.data_packet.empty());
  ASSERT_TRUE(game_says(40));
  EXPECT_EQ(decode(ret.data_packet).header.seq, 10u);
}

// A batch of game datagrams is decided one by one and tagged in one go afterwards; the packets
// equal those of one-at-a-time handling: numbers in order, parity after the fourth.
TEST_F(ReturnPath, ABatchIsNumberedInOrderAndTaggedTogether) {
  set_parity(true, 2);  // the probe answer takes seq 1
  // Six datagrams are decided untagged, then tag_returns authenticates them all. Parity after the
  // fourth protected one takes seq 6, so the fifth and sixth data packets get 7 and 8.
  std::array<ReturnActions, 6> batch{};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Bytes datagram(100 + i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(core->on_game_datagram_untagged(7, datagram, game, now, batch[i]));
  }
  ForwarderCore::tag_returns(batch);
  const std::uint64_t seqs[] = {2, 3, 4, 5, 7, 8};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto d = decode(batch[i].data_packet);
    EXPECT_EQ(d.header.seq, seqs[i]);
    EXPECT_EQ(d.payload.size(), 100 + i);
    EXPECT_EQ(batch[i].parity_packet.empty(), i != 3) << "datagram " << i;
  }
  EXPECT_EQ(decode(batch[3].parity_packet).header.seq, 6u);
}

TEST_F(ReturnPath, ClearingParityDiscardsTheOpenGroup) {
  set_parity(true, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(game_says(50));
  // Turning parity off after three protected datagrams drops that open group, so after parity is
  // on again the next parity needs four new datagrams.
  set_parity(false, 3);
  ASSERT_TRUE(game_says(50));
  EXPECT_TRUE(ret.parity_packet.empty());
  set_parity(true, 4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(game_says(50));
    EXPECT_TRUE(ret.parity_packet.empty());
  }
  ASSERT_TRUE(game_says(50));
  EXPECT_FALSE(ret.parity_packet.empty());
}

TEST_F(ReturnPath, IdleSessionsExpireAndGameTrafficKeepsOneAlive) {
  // Session 7 is active at the start, and 50 s later it hears from its game server, which renews
  // its activity; session 8 stays idle throughout.
  feed(data(key, 7, 2, game), client);
  const auto key2 = handshake(8, client);
  (void)key2;
  now.mono += 50s;
  ASSERT_TRUE(game_says(10));  // session 7 hears from its game server
  const auto heard = now.mono;
  now.mono += 11s;
  // 61 s after the start, only 8 is past the 60 s timeout.
  EXPECT_EQ(core->sweep(now.mono), std::vector<std::uint32_t>{8});
  EXPECT_EQ(logs.count("INFO kestrune_relay::sweep: Evicted idle relay session id=8"), 1u);
  EXPECT_TRUE(has_session(7));
  now.mono = heard + 60s;
  EXPECT_TRUE(core->sweep(now.mono).empty());  // exactly the timeout is not yet idle
  now.mono += 1ms;
  EXPECT_EQ(core->sweep(now.mono), std::vector<std::uint32_t>{7});
  // Once 7 has expired, game datagrams for it are refused with false.
  EXPECT_FALSE(core->on_game_datagram(7, bytes_of("late"), game, now, ret));
}

TEST_F(ReturnPath, OnlyTheGameServersAddressIsCarriedAndOnlyItKeepsTheSessionAlive) {
  ASSERT_TRUE(game_says(10));
  const auto first_seq = decode(ret.data_packet).header.seq;
  struct Case {
    const char* from;
    bool carried;
  } cases[] = {
      {"198.18.9.9:27015", true},   // the game server
      {"198.18.9.9:27016", true},   // the same host from another port, as a restricted NAT allows
      {"198.18.9.8:27015", false},  // a neighbour spraying the relay's ports
      {"203.0.113.5:27015", false},
  };
  for (const auto& c : cases) {
    // For a known session, on_game_datagram returns true even when it drops a datagram from
    // another host; an empty data_packet marks the drop.
    ASSERT_TRUE(core->on_game_datagram(7, bytes_of("spray"), addr(c.from), now, ret)) << c.from;
    EXPECT_EQ(!ret.data_packet.empty(), c.carried) << c.from;
  }
  // Dropped datagrams use no sequence numbers.
  ASSERT_TRUE(game_says(10));
  // Of the sprays, the two from the game host were carried, so the next number is first_seq + 3.
  EXPECT_EQ(decode(ret.data_packet).header.seq, first_seq + 3);

  // A stranger's traffic does not keep the session from expiring.
  const auto last_heard = now.mono;
  for (int i = 0; i < 10; ++i) {
    now.mono += 10s;
    core->on_game_datagram(7, bytes_of("spray"), addr("198.18.9.8:27015"), now, ret);
  }
  // Ten sprays from a neighbour over 100 s never renew activity, so the sweep expires the session.
  EXPECT_GT(now.mono - last_heard, 60s);
  EXPECT_EQ(core->sweep(now.mono), std::vector<std::uint32_t>{7});
}

class PeerLink : public Core {
 protected:
  // The peer relay's address, used once a test sets peer_address and rebuilds the core.
  SocketAddress relay_b = addr("198.18.4.2:443");
};

TEST_F(PeerLink, MarkedPacketsAreDroppedWithoutAPeerAndWrappedWithOne) {
  auto b = begin(7);
  // A datagram with the two-byte marker is meant for the peer relay. Without a peer it is dropped
  // and is never parsed as a handshake.
  Bytes marked = bytes_of("PF");
  marked.insert(marked.end(), b.wire.begin(), b.wire.end());
  feed(marked, client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count("DEBUG kestrune_relay::peer: Dropped a packet marked for a peer relay: none configured"), 1u);
  EXPECT_FALSE(has_session(7));

  peer_address = relay_b;
  core = make_core();
  feed(marked, client);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToPeer);
  EXPECT_EQ(out.sends[0].to, relay_b);
  // The wrapper is authenticated with the core's peer link key and carries the client address and
  // the datagram without its marker.
  const auto wrapped = proto::decode_peer_packet(core->peer_link_key(), out.sends[0].bytes);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->kind, proto::PEER_KIND_TO_EGRESS);
  EXPECT_EQ(wrapped->client, client);
  EXPECT_EQ(Bytes(wrapped->payload.begin(), wrapped->payload.end()), b.wire);
  EXPECT_FALSE(has_session(7));  // the marking relay does not look inside

  // A marked packet too long to wrap.
  Bytes huge = bytes_of("PF");
  // With 1503 bytes including the marker, the wrapped form reaches 1527 bytes, past the 1500-byte
  // packet limit, so nothing is sent.
  huge.resize(1503, 0);
  feed(huge, client);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count("DEBUG kestrune_relay::peer: could not wrap packet for peer 198.18.4.2:443: Packet buffer too "
                       "large: exceeds 1500 bytes, got 1527"),
            1u);
}

TEST_F(PeerLink, CarriedHandshakesCompleteAndAnswersGoBackThroughThePeer) {
  // The link key is derived from the relay's static secret, the same value the core reports as
  // peer_link_key.
  const auto peer_key = proto::derive_peer_link_key(relay.secret);
  auto b = begin(7);
  Bytes carried(proto::kMaxPeerPacketLen);
  carried.resize(*proto::encode_peer_packet(peer_key, proto::PEER_KIND_TO_EGRESS, client, b.wire, carried));
  feed(carried, relay_b);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToPeer);
  EXPECT_EQ(out.sends[0].to, relay_b);
  const auto back = proto::decode_peer_packet(peer_key, out.sends[0].bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, proto::PEER_KIND_TO_CLIENT);
  EXPECT_EQ(back->client, client);
  EXPECT_TRUE(proto::finish_handshake(b.init, back->payload));
  EXPECT_EQ(logs.count("Completed Noise IK handshake for session 7 with client 198.18.0.2:40000 (carried by peer "
                       "relay 198.18.4.2:443)"),
            1u);
  with_session(7, [&](Session& s) {
    ASSERT_EQ(s.routes.size(), 1u);
    // The route records both the client and the peer relay that carried it, so answers go back
    // through that peer.
    EXPECT_EQ(s.routes.view()[0], (Route{client, relay_b}));
  });

  // The peer side delivers kind 2 packets to their client as they are.
  Bytes to_client(proto::kMaxPeerPacketLen);
  to_client.resize(*proto::encode_peer_packet(peer_key, proto::PEER_KIND_TO_CLIENT, client, bytes_of("answer"), to_client));
  feed(to_client, relay_b);
  ASSERT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.sends[0].kind, SendKind::ToCarriedClient);
  EXPECT_EQ(out.sends[0].to, client);
  EXPECT_EQ(Bytes(out.sends[0].bytes.begin(), out.sends[0].bytes.end()), bytes_of("answer"));

  logs.clear();
  to_client.resize(proto::kMaxPeerPacketLen);
  // A to-client packet without a client address has nowhere to go and is dropped without a log
  // line.
  to_client.resize(*proto::encode_peer_packet(peer_key, proto::PEER_KIND_TO_CLIENT, std::nullopt, bytes_of("x"), to_client));
  feed(to_client, relay_b);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PeerLink, PacketsTaggedWithAnotherSecretAreRejected) {
  // A link key derived from an unrelated secret fails the peer packet's tag check.
  const auto other = proto::derive_peer_link_key(proto::generate_static_keypair().secret);
  auto b = begin(7);
  Bytes carried(proto::kMaxPeerPacketLen);
  carried.resize(*proto::encode_peer_packet(other, proto::PEER_KIND_TO_EGRESS, client, b.wire, carried));
  feed(carried, relay_b);
  EXPECT_EQ(out.send_count, 0u);
  EXPECT_EQ(logs.count(fmt::format(" WARN kestrune_relay::peer: Rejected relay-to-relay packet from 198.18.4.2:443: {}",
                                   kAuthText)),
            1u);
  EXPECT_FALSE(has_session(7));
}

// ---------------------------------------------------------------------------------------------
// Counters

std::uint64_t at(const auto& array, auto e) { return array[static_cast<std::size_t>(e)]; }

TEST_F(Core, HandshakesAreCountedAnsweredOrRefusedByReason) {
  limits.max_sessions = 2;
  limits.handshakes_per_source = {1, 3};
  core = make_core();
  const auto first = begin(1);
  // The first init and its cached repeat both count as answered.
  feed(first.wire, client);
  feed(first.wire, client);  // a repeat is answered again from the cache

  auto bad_tag = begin(2).wire;
  bad_tag[60] ^= 1;
  auto low_order = begin(3).wire;
  std::fill(low_order.begin() + 48, low_order.begin() + 80, 0);  // u = 0, a point of order 4
  auto malformed = begin(4).wire;
  malformed[25] = 47;  // payload length
  // All three come from one address, and each is refused for its own reason without making a
  // session.
  for (const auto& wire : {bad_tag, low_order, malformed}) feed(wire, addr("198.18.0.7:1"));
  EXPECT_EQ(out.send_count, 0u);

  feed(begin(5).wire, client);  // the second of the cap: answered
  feed(begin(6).wire, addr("198.18.0.8:1"));  // past the cap
  for (std::uint32_t id = 7; id < 10; ++id) feed(begin(id).wire, addr("198.18.0.7:2"));  // over its source's burst

  const auto v = core->counters().sum();
  EXPECT_EQ(v.handshakes_answered, 3u);
  EXPECT_EQ(at(v.handshakes_refused, HandshakeRefusal::BadTag), 1u);
  EXPECT_EQ(at(v.handshakes_refused, HandshakeRefusal::LowOrderKey), 1u);
  EXPECT_EQ(at(v.handshakes_refused, HandshakeRefusal::Malformed), 1u);
  EXPECT_EQ(at(v.handshakes_refused, HandshakeRefusal::SessionCap), 4u);  // the cap comes before the rate
  EXPECT_EQ(at(v.handshakes_refused, HandshakeRefusal::RateLimited), 0u);

  limits.max_sessions = 100;
  core = make_core();
  // With room for sessions, five inits against a per-source burst of 3 leave 2 refused by rate.
  for (std::uint32_t id = 20; id < 25; ++id) feed(begin(id).wire, addr("198.18.0.7:2"));
  EXPECT_EQ(at(core->counters().sum().handshakes_refused, HandshakeRefusal::RateLimited), 2u);
}

TEST_F(Core, ClientDatagramsAreCountedCarriedOrDroppedByReason) {
  const auto key = handshake(7, client);
  // Only payload bytes count: 5 + 3 = 8 bytes over the 2 carried datagrams.
  feed(data(key, 7, 1, game, "12345"), client);
  feed(data(key, 7, 1, game, "12345"), client);                               // duplicate
  feed(make_packet(key, 7, 2, now.wall_us - 5'500'000, 0, game, bytes_of("x")), client);  // stale
  feed(data(key, 7, 3, game, "abc"), client);
  feed(data(proto::Key{}, 7, 4, game), client);    // wrong key
  feed(data(key, 99, 1, game), client);            // no such session
  handshake(8, client);
  const auto key8 = handshake(8, client);
  feed(data(key8, 8, 1, addr("10.0.0.1:27015")), client);  // a private first target

  auto v = core->counters().sum();
  EXPECT_EQ(at(v.datagrams, Direction::ClientToGame), 2u);
  EXPECT_EQ(at(v.bytes, Direction::ClientToGame), 8u);
  // Replay covers both the duplicate and the stale packet.
  EXPECT_EQ(at(v.drops, Drop::Replay), 2u);
  EXPECT_EQ(at(v.drops, Drop::Authentication), 1u);
  EXPECT_EQ(at(v.drops, Drop::NoSession), 1u);
  EXPECT_EQ(at(v.drops, Drop::TargetNotPublic), 1u);

  // A lost packet rebuilt from its group's parity counts as carried and as rebuilt.
  proto::FecEncoder encoder;
  std::optional<std::span<const std::uint8_t>> block;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto p = bytes_of("p" + std::to_string(i));
    block = encoder.add(10 + i, proto::target6_of(game), p);
    if (i != 1) feed(data(key, 7, 10 + i, game, "p" + std::to_string(i)), client);
  }
  ASSERT_TRUE(block);
  feed(make_packet(key, 7, 14, now.wall_us, proto::FLAG_PARITY, std::nullopt, Bytes(block->begin(), block->end())), client);
  v = core->counters().sum();
  EXPECT_EQ(v.parity_groups, 1u);
  EXPECT_EQ(v.rebuilt, 1u);
  // Three sent and one rebuilt raise carried datagrams from 2 to 6.
  EXPECT_EQ(at(v.datagrams, Direction::ClientToGame), 6u);
}

TEST_F(Core, TheSessionGaugesFollowEveryWayInAndOut) {
  auto gauges = [&] { return std::pair(core->counters().primary_sessions(), core->counters().secondary_sessions()); };
  const auto key = handshake(7, client);
  handshake(8, client);
  EXPECT_EQ(gauges(), std::pair(2L, 0L));
  std::uint64_t seq = 1;
  auto open = [&](std::uint32_t id2) {
    Bytes p(4);
    base::store_be32(p.data(), id2);
    feed(make_packet(key, 7, seq++, now.wall_us, proto::FLAG_SECONDARY_OPEN, std::nullopt, p), client);
  };
  open(100);
  open(100);  // known: no new session
  open(8);    // another client's session: refused
  EXPECT_EQ(gauges(), std::pair(2L, 1L));
  for (std::uint32_t id2 = 101; id2 < 100 + kMaxSecondaries; ++id2) open(id2);
  open(5000);  // evicts the oldest
  EXPECT_EQ(gauges(), std::pair(2L, static_cast<long>(kMaxSecondaries)));
  // Every session is either a primary or a secondary, so the two gauges add up to the table size.
  EXPECT_EQ(gauges().second + gauges().first, static_cast<long>(table->size()));

  handshake(5000, client);  // a handshake makes a secondary's id a primary session
  EXPECT_EQ(gauges(), std::pair(3L, static_cast<long>(kMaxSecondaries) - 1));

  // Only 7 has traffic at 30 s, so at 61 s every other session, 7's secondaries included, is idle
  // past 60 s.
  now.mono += 30s;
  feed(data(key, 7, seq++, game), client);
  now.mono += 31s;
  core->sweep(now.mono);  // all but session 7
  EXPECT_EQ(gauges(), std::pair(1L, 0L));
  now.mono += 61s;
  core->sweep(now.mono);
  EXPECT_EQ(gauges(), std::pair(0L, 0L));
}

TEST_F(ReturnPath, GameDatagramsAreCountedCarriedOrDroppedByReason) {
  ASSERT_TRUE(game_says(100));
  // One byte past kMaxPayloadLen is dropped as oversized and not counted as carried.
  ASSERT_TRUE(game_says(proto::kMaxPayloadLen + 1));
  ASSERT_TRUE(core->on_game_datagram(7, bytes_of("spray"), addr("198.18.9.8:27015"), now, ret));
  // A datagram for an unknown session returns false and counts as NoSession.
  EXPECT_FALSE(core->on_game_datagram(99, bytes_of("late"), game, now, ret));
  const auto v = core->counters().sum();
  EXPECT_EQ(at(v.datagrams, Direction::GameToClient), 1u);
  EXPECT_EQ(at(v.bytes, Direction::GameToClient), 100u);
  EXPECT_EQ(at(v.drops, Drop::Oversized), 1u);
  EXPECT_EQ(at(v.drops, Drop::ForeignSource), 1u);
  EXPECT_EQ(at(v.drops, Drop::NoSession), 1u);
}

TEST_F(PeerLink, PeerTrafficIsCountedEachWay) {
  peer_address = relay_b;
  core = make_core();
  auto b = begin(7);
  Bytes marked = bytes_of("PF");
  marked.insert(marked.end(), b.wire.begin(), b.wire.end());
  feed(marked, client);
  ASSERT_EQ(out.send_count, 1u);
  const auto out_bytes = out.sends[0].bytes.size();

  Bytes carried(proto::kMaxPeerPacketLen);
  carried.resize(*proto::encode_peer_packet(core->peer_link_key(), proto::PEER_KIND_TO_EGRESS, client, b.wire, carried));
  feed(carried, relay_b);  // a handshake carried in: its answer goes back out through the peer
  ASSERT_EQ(out.send_count, 1u);
  const auto answer_bytes = out.sends[0].bytes.size();
  // Flipping one byte makes this copy fail authentication; it counts as a drop, not as PeerIn.
  carried[20] ^= 1;
  feed(carried, relay_b);

  const auto v = core->counters().sum();
  EXPECT_EQ(at(v.datagrams, Direction::PeerOut), 2u);
  // PeerOut counts the marked client packet wrapped outward and the handshake answer sent back,
  // each by its size on the wire.
  EXPECT_EQ(at(v.bytes, Direction::PeerOut), out_bytes + answer_bytes);
  EXPECT_EQ(at(v.datagrams, Direction::PeerIn), 1u);
  EXPECT_EQ(at(v.bytes, Direction::PeerIn), carried.size());
  EXPECT_EQ(at(v.drops, Drop::Authentication), 1u);
}

}  // namespace
}  // namespace kestrune::relay
