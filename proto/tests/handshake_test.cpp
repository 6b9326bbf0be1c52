/*
 * Tests the handshake that turns a relay's static key pair and a fresh client ephemeral key into a
 * shared session key. begin_handshake writes a 96-byte init, answer_handshake checks it on the
 * relay side and writes a response, and finish_handshake checks that response against the
 * initiator the client kept. The fixture owns one relay key pair and has helpers to start, answer
 * and re-tag messages, so that a single edited field can pass the tag check and reach the check
 * under test. The error tests pin both the error each fault gives and which check wins when a
 * message has several faults. Low-order keys, key-derivation labels, error texts and a fatal exit
 * on a failing random source are covered too.
 */
#include "proto/handshake.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.h"
#include "base/random.h"
#include "proto/blake3.h"
#include "proto/tests/test_util.h"
#include "proto/x25519.h"

namespace kestrune::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// gtest builds a new fixture object for each test, so each test gets its own relay key pair, and
// every helper answers as that relay.
class Handshake : public ::testing::Test {
 protected:
  StaticKeyPair relay = generate_static_keypair();

  // Pairs the initiator with the init it wrote; finish_handshake needs that same initiator later
  // to check the matching response.
  struct Started {
    HandshakeInitiator init;
    Bytes wire;
  };
  // The id lands at bytes 4-7 of the init and now at bytes 16-23, as the first test checks.
  Started begin(std::uint32_t id = 7, std::uint64_t now = 1'700'000'000'000'000) {
    Bytes wire(kHandshakeLen);
    auto init = begin_handshake(relay.public_key, id, wire, now);
    EXPECT_TRUE(init);
    return {std::move(*init), wire};
  }
  // Answers as the fixture's relay and returns only the response bytes; if answering fails, the
  // error text is printed.
  Bytes answer(const Bytes& init_wire) {
    Bytes out(kHandshakeLen);
    auto a = answer_handshake(relay.secret, init_wire, out);
    EXPECT_TRUE(a) << (a ? "" : to_string(a.error()));
    return out;
  }
  // Re-tags a modified HandshakeInit the way an honest client would have.
  void retag_init(Bytes& wire) const {
    // es is the relay's half of the shared secret, from its static secret and the client's
    // ephemeral public key at bytes 48-79. The tag is keyed from it, covers header bytes 0-31 plus
    // the 48-byte payload at 48-95, and goes into bytes 32-47.
    const Key es = x25519(relay.secret, std::span<const std::uint8_t, 32>(wire.data() + 48, 32));
    blake3_keyed_hash_16(derive_init_auth_key(es), std::span(wire).first(32), std::span(wire).subspan(48, 48),
                         std::span<std::uint8_t, 16>(wire.data() + 32, 16));
  }
  // Same tag layout as the init, but keyed with the session key, so an edited response is valid
  // again and a later check can be the one that fires.
  static void retag_response(Bytes& wire, const Key& session_key) {
    blake3_keyed_hash_16(session_key, std::span(wire).first(32), std::span(wire).subspan(48, 48),
                         std::span<std::uint8_t, 16>(wire.data() + 32, 16));
  }
};

TEST_F(Handshake, BothSidesDeriveTheSameSessionKey) {
  // Checks the init header field by field: magic, init flag, session id, a zero sequence number,
  // the timestamp, payload length 48, and six zero bytes up to the tag at 32.
  auto [init, wire] = begin(0xDEADBEEF, 123456789);
  EXPECT_EQ(base::load_be16(wire.data()), kMagic);
  EXPECT_EQ(base::load_be16(wire.data() + 2), FLAG_HANDSHAKE_INIT);
  EXPECT_EQ(base::load_be32(wire.data() + 4), 0xDEADBEEFu);
  EXPECT_EQ(base::load_be64(wire.data() + 8), 0u);
  EXPECT_EQ(base::load_be64(wire.data() + 16), 123456789u);
  EXPECT_EQ(base::load_be16(wire.data() + 24), 48u);
  EXPECT_TRUE(std::all_of(wire.begin() + 26, wire.begin() + 32, [](auto b) { return b == 0; }));

  Bytes response(kHandshakeLen);
  // The fourth argument is the relay's timestamp; the response carries it at bytes 16-23, checked
  // below as 42.
  auto relay_side = answer_handshake(relay.secret, wire, response, 42);
  ASSERT_TRUE(relay_side);
  EXPECT_EQ(relay_side->session_id, 0xDEADBEEFu);
  EXPECT_EQ(relay_side->response_len, 96u);
  EXPECT_EQ(relay_side->client_nonce, init.nonce());
  EXPECT_EQ(base::load_be16(response.data() + 2), FLAG_HANDSHAKE_RESPONSE);
  EXPECT_EQ(base::load_be64(response.data() + 16), 42u);

  // The client derives the key from its kept ephemeral secret and the relay's reply; matching the
  // relay's key is the property the whole protocol rests on.
  auto client_side = finish_handshake(init, response);
  ASSERT_TRUE(client_side) << to_string(client_side.error());
  EXPECT_EQ(*client_side, relay_side->session_key);
  // The response is an ordinary data packet of the new session.
  EXPECT_TRUE(decode_packet(*client_side, response));
}

TEST_F(Handshake, FreshEphemeralAndNonceEachTime) {
  // Two handshakes against one relay must differ in wire bytes, nonces and final keys, so each
  // begin has to draw new randomness.
  auto a = begin();
  auto b = begin();
  EXPECT_NE(a.wire, b.wire);
  EXPECT_NE(a.init.nonce(), b.init.nonce());
  EXPECT_NE(finish_handshake(a.init, answer(a.wire)).value(), finish_handshake(b.init, answer(b.wire)).value());
}

TEST_F(Handshake, AnswerAcceptsTrailingBytesAndExtraFlags) {
  auto [init, wire] = begin();
  // The four 0xEE bytes past byte 96 fall outside the tag's ranges, and answer_handshake ignores
  // them.
  Bytes longer = wire;
  longer.resize(100, 0xEE);
  EXPECT_TRUE(finish_handshake(init, answer(longer)));

  // 0x14 keeps the init bit 0x10 and adds 0x04; after re-tagging, the relay still accepts it.
  wire[3] = 0x14;
  retag_init(wire);
  EXPECT_TRUE(finish_handshake(init, answer(wire)));
}

TEST_F(Handshake, AnswerRejectsBadInitsInOrder) {
  // Each case breaks one or more fields of a valid init; where a case breaks two, the expected
  // error shows which check runs first.
  const auto good = begin().wire;
  auto flags20 = good;
  // 0x20 lacks the init bit 0x10. Re-tagging makes sure the flag check rejects it rather than the
  // tag check, and the error reports expected 0x0010 and got 0x0020.
  flags20[3] = 0x20;
  retag_init(flags20);
  auto len47 = good;
  len47[25] = 47;  // tag left stale: the length is checked before the tag
  auto magic = good;
  // Only the first magic byte changes, so the reported value keeps the original second byte.
  magic[0] = 'P';
  magic[3] = 0x00;  // wrong flags too: magic comes first
  auto tampered_nonce = good;
  // Byte 90 is inside the tagged payload and the tag is not updated, so the relay reports a tag
  // failure.
  tampered_nonce[90] ^= 1;
  auto other_relay = good;
  // A different relay secret gives a different es and so a different tag key; an init built for
  // one relay therefore fails authentication at another.
  const auto stranger = generate_static_keypair();

  struct Case {
    const char* name;
    Bytes wire;
    std::size_t out_len;
    HandshakeError error;
    // Null means the fixture relay's secret is used.
    const StaticKeyPair* keys = nullptr;
  } cases[] = {
      {"flags 0x0020", flags20, 96, HandshakeError::invalid_flags(0x0010, 0x0020)},
      {"payload_len 47", len47, 96, HandshakeError::invalid_payload_size(47)},
      {"magic", magic, 96, HandshakeError::protocol(PacketError::invalid_magic(0x5053))},
      {"tampered nonce", tampered_nonce, 96, HandshakeError::authentication_failed()},
      {"another relay's key", other_relay, 96, HandshakeError::authentication_failed(), &stranger},
      {"short out buffer", good, 95, HandshakeError::buffer_too_short(95)},
  };
  for (const auto& c : cases) {
    Bytes out(c.out_len);
    auto a = answer_handshake(c.keys ? c.keys->secret : relay.secret, c.wire, out);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name << ": " << to_string(a.error());
  }
  // Every input shorter than 96 bytes, from empty up to 95, is refused with its own length.
  for (std::size_t n = 0; n < kHandshakeLen; ++n) {
    Bytes out(kHandshakeLen);
    EXPECT_EQ(answer_handshake(relay.secret, std::span(good).first(n), out).error(), HandshakeError::buffer_too_short(n));
  }
}

TEST_F(Handshake, FinishRejectsBadResponsesInOrder) {
  // Session id 7 sits in the low byte alone, so setting byte 7 to 8 changes the id to 8.
  auto [init, wire] = begin(7);
  const auto good = answer(wire);
  const Key key = finish_handshake(init, good).value();

  auto other_id_and_nonce = good;
  other_id_and_nonce[7] = 8;
  // Byte 85 changes the nonce as well, yet session_id_mismatch is expected, so the id is checked
  // before the nonce.
  other_id_and_nonce[85] ^= 1;
  auto nonce = good;
  nonce[95] ^= 1;
  // Re-tagged with the session key so the tag is valid and only the nonce comparison can reject
  // it.
  retag_response(nonce, key);
  auto nonce_stale_tag = good;
  // The tag is left stale here, yet the error is still nonce_mismatch, which shows the nonce is
  // compared before the tag is verified.
  nonce_stale_tag[80] ^= 0x80;
  auto relay_ephemeral = good;
  // Byte 50 is inside the relay's ephemeral key at 48-79; a changed key gives a different session
  // key, so the tag fails.
  relay_ephemeral[50] ^= 1;
  auto flags = good;
  // 0x10 is the init flag, which a response must not carry; the error reports expected 0x0020.
  flags[3] = 0x10;
  auto len = good;
  len[25] = 49;
  auto magic = good;
  magic[1] = 0;
  auto tag = good;
  tag[40] ^= 1;

  struct Case {
    const char* name;
    Bytes wire;
    HandshakeError error;
  } cases[] = {
      {"other session id and nonce", other_id_and_nonce, HandshakeError::session_id_mismatch(7, 8)},
      {"nonce", nonce, HandshakeError::nonce_mismatch()},
      {"nonce with the tag left stale", nonce_stale_tag, HandshakeError::nonce_mismatch()},
      {"relay ephemeral key", relay_ephemeral, HandshakeError::authentication_failed()},
      {"init flags", flags, HandshakeError::invalid_flags(0x0020, 0x0010)},
      {"payload_len", len, HandshakeError::invalid_payload_size(49)},
      {"magic", magic, HandshakeError::protocol(PacketError::invalid_magic(0x4B00))},
      {"tag", tag, HandshakeError::authentication_failed()},
  };
  for (const auto& c : cases) {
    auto k = finish_handshake(init, c.wire);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error(), c.error) << c.name << ": " << to_string(k.error());
  }
  // Truncated responses fail on size with their own length before any other check.
  for (std::size_t n = 0; n < kHandshakeLen; ++n) {
    EXPECT_EQ(finish_handshake(init, std::span(good).first(n)).error(), HandshakeError::buffer_too_short(n));
  }
  // Failures leave the initiator usable.
  EXPECT_EQ(finish_handshake(init, good).value(), key);
}

// Points of small order (RFC 7748 section 6.1; the list libsodium refuses): X25519 with any of
// them yields zero, so every key derived from the handshake would be a public constant.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST_F(Handshake, LowOrderKeysAreRefusedOnBothSides) {
  // All-zero key: what X25519 yields with any listed point, so anyone can compute a tag keyed from
  // it.
  const Key zero{};
  for (const char* hex : kLowOrderPoints) {
    const auto point = testing::from_hex(hex);
    // An init whose tag is right for the constant key that such a point gives.
    auto [init, wire] = begin(7);
    // The point replaces the client ephemeral at bytes 48-79, and the tag is keyed from
    // derive_init_auth_key(zero). It would pass if the relay simply used the zero es, yet
    // authentication_failed is expected.
    std::copy(point.begin(), point.end(), wire.begin() + 48);
    blake3_keyed_hash_16(derive_init_auth_key(zero), std::span(wire).first(32), std::span(wire).subspan(48, 48),
                         std::span<std::uint8_t, 16>(wire.data() + 32, 16));
    Bytes out(kHandshakeLen);
    const auto a = answer_handshake(relay.secret, wire, out);
    ASSERT_FALSE(a) << hex;
    EXPECT_EQ(a.error(), HandshakeError::authentication_failed()) << hex;

    // A response carrying such a point as the relay's ephemeral key, tagged the way a relay
    // that knew es would tag it.
    auto [init2, wire2] = begin(9);
    auto response = answer(wire2);
    // The point replaces the relay ephemeral. The tag uses the real es and zero as the second
    // input to derive_session_key, the value X25519 gives with such a point, so a client that used
    // it blindly would accept the response.
    std::copy(point.begin(), point.end(), response.begin() + 48);
    const Key es = x25519(relay.secret, std::span<const std::uint8_t, 32>(wire2.data() + 48, 32));
    retag_response(response, derive_session_key(es, zero));
    const auto k = finish_handshake(init2, response);
    ASSERT_FALSE(k) << hex;
    EXPECT_EQ(k.error(), HandshakeError::authentication_failed()) << hex;
  }
}

// The derivation input is the 32-byte session key followed by the id as four big-endian bytes; for
// id 1 only byte 35 is set. The test rebuilds that input and derives it under kSecondaryLabel to
// match.
TEST(KeyDerivation, SecondaryKeysDependOnTheBigEndianId) {
  Key session{};
  session.fill(0x5A);
  const Key k1 = derive_secondary_key(session, 1);
  const Key k2 = derive_secondary_key(session, 2);
  EXPECT_NE(k1, k2);
  std::array<std::uint8_t, 36> material{};
  std::copy(session.begin(), session.end(), material.begin());
  material[35] = 1;
  Key expected{};
  blake3_derive_key(kSecondaryLabel, material, expected);
  EXPECT_EQ(k1, expected);
}

TEST(KeyDerivation, LabelsAreDistinctAndKeysDiffer) {
  // One secret goes through all four derivations. The set holding four keys shows that the labels
  // keep them apart, and the last check shows derive_peer_link_key gives the same output for the
  // same input.
  Key secret{};
  secret.fill(3);
  const std::set<Key> keys = {derive_init_auth_key(secret), derive_session_key(secret, secret),
                              derive_secondary_key(secret, 0), derive_peer_link_key(secret)};
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(derive_peer_link_key(secret), derive_peer_link_key(secret));
}

TEST(HandshakeError, DisplayTexts) {
  struct Case {
    HandshakeError e;
    const char* text;
  } cases[] = {
      {HandshakeError::protocol(PacketError::invalid_magic(0x1234)),
       "Protocol error: Invalid protocol magic: expected 0x4B53, got 0x1234"},
      {HandshakeError::invalid_payload_size(47), "Handshake payload invalid size: expected 48, got 47"},
      {HandshakeError::invalid_flags(0x10, 0x20), "Invalid handshake packet flags: expected 0x0010, got 0x0020"},
      {HandshakeError::session_id_mismatch(7, 8), "Handshake session ID mismatch: expected 7, got 8"},
      {HandshakeError::authentication_failed(), "Handshake authentication tag verification failed"},
      {HandshakeError::nonce_mismatch(), "Handshake nonce mismatch: replay or desynchronization detected"},
      {HandshakeError::buffer_too_short(95), "Buffer too short: expected at least 96 bytes, got 95"},
  };
  // Each text comes from formatting the error object itself through fmt.
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.e), c.text);
}

// A failing random source must stop the process with the message naming the draw.
TEST(HandshakeDeathTest, FailingRandomSourceIsFatalWithTheFixedMessage) {
  // With the threadsafe style the child process re-runs the test binary and only this death test.
  // The random source installed inside each EXPECT_EXIT statement therefore exists only in that
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto relay = generate_static_keypair();
  Bytes wire(kHandshakeLen), out(kHandshakeLen);
  // Built in the parent with the real random source; answer_handshake below needs a valid init to
  // reach its own draw.
  ASSERT_TRUE(begin_handshake(relay.public_key, 1, wire));

  // Fails the n-th draw from now on (0 = the first).
  auto fail_draw = [](int n) {
    // The counter lives in a shared atomic captured by value, so every copy of the source counts
    // the same draws. Draws before the n-th succeed and fill the buffer with 0x42 bytes.
    auto calls = std::make_shared<std::atomic<int>>(0);
    base::set_random_source_for_testing([calls, n](std::span<std::uint8_t> b) {
      if ((*calls)++ >= n) return false;
      std::fill(b.begin(), b.end(), 0x42);
      return true;
    });
  };
  EXPECT_EXIT((fail_draw(0), begin_handshake(relay.public_key, 1, out)), ::testing::ExitedWithCode(1),
              "Failed to get system randomness for ephemeral key");
  // Failing only the second draw lets the ephemeral draw succeed and the nonce draw fail, which
  // fixes the draw order inside begin_handshake.
  EXPECT_EXIT((fail_draw(1), begin_handshake(relay.public_key, 1, out)), ::testing::ExitedWithCode(1),
              "Failed to get system randomness for nonce");
  EXPECT_EXIT((fail_draw(0), answer_handshake(relay.secret, wire, out)), ::testing::ExitedWithCode(1),
              "Failed to get system randomness for server ephemeral key");
  EXPECT_EXIT((fail_draw(0), generate_static_keypair()), ::testing::ExitedWithCode(1),
              "Failed to get system randomness for server key");
}

}  // namespace
}  // namespace kestrune::proto
