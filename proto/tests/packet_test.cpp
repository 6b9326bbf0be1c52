/*
 * Tests the authenticated packet codec. encode_packet writes a 48-byte header and a payload and
 * tags them with a keyed hash; decode_packet checks size, magic, length and tag in a fixed order
 * and returns the header plus a view into the buffer. The encode helper fixes every header field
 * except target and flags, so golden bytes stay stable. A batch path, with framing checks, tag
 * jobs hashed together and then decode_packet_with_tag, must match the one-by-one path. The last
 * part covers relay-to-relay packets, with their own header, kinds and optional client address.
 */
#include "proto/packet.h"

#include <gtest/gtest.h>

#include <numeric>

#include "proto/tests/test_util.h"

namespace kestrune::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// Key bytes 0, 1, ..., 31, so the golden tag can be reproduced outside the code.
Key test_key() {
  Key k;
  std::iota(k.begin(), k.end(), 0);
  return k;
}

const std::vector<std::uint8_t> kPayload = from_hex("68656c6c6f2067616d65");  // "hello game"
const SocketAddress kTarget = *base::parse_socket_address("198.18.0.2:27015");

// The output buffer is exactly header plus payload, and the remaining fields are constants, so
// equal arguments always give equal bytes.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload, std::optional<SocketAddress> target = kTarget,
                                 std::uint16_t flags = FLAG_PROBE) {
  std::vector<std::uint8_t> out(kHeaderLen + payload.size());
  auto n = encode_packet(test_key(), 0x01020304, 0x1122334455667788, 1'700'000'000'123'456, flags, target, payload, out);
  EXPECT_TRUE(n) << (n ? "" : to_string(n.error()));
  return out;
}

TEST(PacketCodec, EncodesTheGoldenBytes) {
  // Tag computed independently with b3sum --keyed over header bytes 0-31 and the payload.
  EXPECT_EQ(to_hex(encode(kPayload)),
            "4b53000401020304112233445566778800060a2418202240000ac61200026987"
            "6f2c69bd041da1f7c2f68d9a7344962d"
            "68656c6c6f2067616d65");
}

TEST(PacketCodec, DecodesWhatItEncodes) {
  const auto wire = encode(kPayload);
  auto d = decode_packet(test_key(), wire);
  ASSERT_TRUE(d) << to_string(d.error());
  EXPECT_EQ(d->header.flags, FLAG_PROBE);
  EXPECT_EQ(d->header.session_id, 0x01020304u);
  EXPECT_EQ(d->header.seq, 0x1122334455667788u);
  EXPECT_EQ(d->header.timestamp_us, 1'700'000'000'123'456u);
  EXPECT_EQ(d->header.payload_len, kPayload.size());
  EXPECT_EQ(d->header.target, kTarget);
  EXPECT_EQ(to_hex(d->header.tag), "6f2c69bd041da1f7c2f68d9a7344962d");
  EXPECT_EQ(d->payload.data(), wire.data() + kHeaderLen);  // a view, not a copy
  EXPECT_EQ(std::vector<std::uint8_t>(d->payload.begin(), d->payload.end()), kPayload);
  // peek_session_id reads the id straight from the wire, without a key.
  EXPECT_EQ(peek_session_id(wire), 0x01020304u);
}

TEST(PacketCodec, HandlesTheSizeLimits) {
  std::vector<std::uint8_t> empty;
  auto d = decode_packet(test_key(), encode(empty));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->payload.empty());

  // kHeaderLen plus kMaxPayloadLen makes the 1500-byte limit, so kMaxPayloadLen is 1452.
  std::vector<std::uint8_t> big(kMaxPayloadLen, 0xAB);
  const auto wire = encode(big);
  EXPECT_EQ(wire.size(), 1500u);
  EXPECT_TRUE(decode_packet(test_key(), wire));

  std::vector<std::uint8_t> too_big(kMaxPayloadLen + 1), out(2000);
  // One byte over the limit gives 48 + 1453 = 1501, and the error reports that whole packet size.
  auto e = encode_packet(test_key(), 1, 1, 1, 0, std::nullopt, too_big, out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), PacketError::packet_too_large(1501));

  // One byte short of header plus payload; the error carries the output buffer's size.
  std::vector<std::uint8_t> small_out(kHeaderLen + kPayload.size() - 1);
  e = encode_packet(test_key(), 1, 1, 1, 0, std::nullopt, kPayload, small_out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), PacketError::buffer_too_short(small_out.size()));
}

TEST(PacketCodec, RejectsEveryTruncationAndExtension) {
  const auto wire = encode(kPayload);
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto d = decode_packet(test_key(), std::span(wire).first(n));
    ASSERT_FALSE(d) << n;
    // Below 48 bytes a size error is reported; from 48 up, the declared length no longer matches,
    // and the error gives the expected total and the actual size.
    const auto expected = n < kHeaderLen ? PacketError::buffer_too_short(n)
                                         : PacketError::payload_length_mismatch(wire.size(), n);
    EXPECT_EQ(d.error(), expected) << n;
  }
  // One extra byte is refused too, because decode needs the exact size.
  auto longer = wire;
  longer.push_back(0);
  EXPECT_EQ(decode_packet(test_key(), longer).error(), PacketError::payload_length_mismatch(wire.size(), wire.size() + 1));
}

TEST(PacketCodec, ChecksInTheDocumentedOrder) {
  // Right magic but one byte short of a header, so size is checked before magic.
  std::vector<std::uint8_t> ks47(47, 0);
  ks47[0] = 'K';
  ks47[1] = 'S';
  std::vector<std::uint8_t> big1501(1501, 0);  // wrong magic too: size is checked first
  auto bad_magic = encode(kPayload);
  // Only byte 0 changes, so the reported magic keeps the original second byte.
  bad_magic[0] = 'X';
  bad_magic[24] = 0xFF;  // and a wrong length: magic is checked first
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    PacketError error;
  } cases[] = {
      {"47 bytes starting with KS", ks47, PacketError::buffer_too_short(47)},
      {"1501 bytes", big1501, PacketError::packet_too_large(1501)},
      {"bad magic", bad_magic, PacketError::invalid_magic(0x5853)},
  };
  for (const auto& c : cases) {
    auto d = decode_packet(test_key(), c.wire);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
}

TEST(PacketCodec, AnyChangedByteFailsAuthentication) {
  const auto wire = encode(kPayload);
  // Every other byte is covered by the tag: flags, id, sequence number, timestamp, target, the tag
  // itself and the payload.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (i < 2 || i == 24 || i == 25) continue;  // magic and length fail earlier checks
    auto changed = wire;
    changed[i] ^= 0x01;
    auto d = decode_packet(test_key(), changed);
    ASSERT_FALSE(d) << "byte " << i;
    EXPECT_EQ(d.error(), PacketError::authentication_failed()) << "byte " << i;
  }
  Key other = test_key();
  // A one-bit change in the key also fails.
  other[31] ^= 1;
  EXPECT_EQ(decode_packet(other, wire).error(), PacketError::authentication_failed());
}

// The batch path: framing checks, tags computed many at a time, then the decode with the
// computed tag; and packets written untagged, tagged afterwards in one batch.
TEST(PacketCodec, BatchTaggedDecodeAndEncodeMatchTheOneByOnePath) {
  // The wires cover each outcome: valid, too short, too large, bad magic, bad length, bad tag, bad
  // payload, and empty, mid-size and maximum payloads.
  std::vector<std::uint8_t> ks47(47, 0);
  ks47[0] = 'K';
  ks47[1] = 'S';
  auto bad_magic = encode(kPayload);
  bad_magic[0] = 'X';
  auto bad_len = encode(kPayload);
  bad_len[25] ^= 1;
  auto bad_tag = encode(kPayload);
  bad_tag[40] ^= 1;
  auto bad_payload = encode(kPayload);
  bad_payload.back() ^= 1;
  const std::vector<std::uint8_t> big(1000, 0x33);
  const std::vector<std::vector<std::uint8_t>> wires = {
      encode(kPayload), ks47, std::vector<std::uint8_t>(1501, 0), bad_magic, bad_len, bad_tag, bad_payload,
      encode({}), encode(big), encode(std::vector<std::uint8_t>(kMaxPayloadLen, 7))};
  Key other = test_key();
  other[0] ^= 0x80;
  // With the second key every tag check fails, so error results are compared as well as successes.
  for (const Key& key : {test_key(), other}) {
    // Sized before any job is made, so the pointers handed to the jobs stay valid; wires that fail
    // framing get no job and keep zeroed entries.
    std::vector<Tag> tags(wires.size());
    std::vector<TagJob> jobs;
    for (std::size_t i = 0; i < wires.size(); ++i) {
      if (!packet_framing_error(wires[i])) jobs.push_back(packet_tag_job(key, wires[i], tags[i].data()));
    }
    // Computes every queued tag in one call, writing each into its tags[i].
    blake3_keyed_hash_16_many(jobs);
    for (std::size_t i = 0; i < wires.size(); ++i) {
      const auto want = decode_packet(key, wires[i]);
      // Given the precomputed tag, it must return exactly what decode_packet returns, including
      // the same error and the same payload view.
      const auto got = decode_packet_with_tag(tags[i], wires[i]);
      ASSERT_EQ(want.has_value(), got.has_value()) << "wire " << i;
      if (!want) {
        EXPECT_EQ(got.error(), want.error()) << "wire " << i;
        continue;
      }
      EXPECT_EQ(got->header.seq, want->header.seq);
      EXPECT_EQ(got->header.target, want->header.target);
      EXPECT_EQ(got->header.tag, want->header.tag);
      EXPECT_EQ(got->payload.data(), want->payload.data());
      EXPECT_EQ(got->payload.size(), want->payload.size());
    }
  }

  std::vector<std::vector<std::uint8_t>> untagged;
  std::vector<TagJob> jobs;
  for (const auto* payload : {&kPayload, &big}) {
    untagged.emplace_back(kHeaderLen + payload->size());
    // Writes the header and payload but no tag, using the same field values as the encode helper.
    const auto n = encode_packet_untagged(0x01020304, 0x1122334455667788, 1'700'000'000'123'456, FLAG_PROBE, kTarget,
                                          *payload, untagged.back());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, kHeaderLen + payload->size());
  }
  const Key key = test_key();
  // Each job writes its tag straight into the packet at kTagOffset, so after the batch each packet
  // must equal the encode_packet output.
  for (auto& p : untagged) jobs.push_back(packet_tag_job(key, p, p.data() + kTagOffset));
  blake3_keyed_hash_16_many(jobs);
  EXPECT_EQ(untagged[0], encode(kPayload));
  EXPECT_EQ(untagged[1], encode(big));
  // A buffer of only the header cannot take the 10-byte payload; the error reports the buffer's
  // size.
  std::vector<std::uint8_t> small(kHeaderLen);
  EXPECT_EQ(encode_packet_untagged(1, 1, 1, 0, std::nullopt, kPayload, small).error(),
            PacketError::buffer_too_short(kHeaderLen));
}

TEST(PacketCodec, TargetIsAbsentWhenAddressOrPortIsZero) {
  struct Case {
    std::optional<SocketAddress> target;
    bool present;
  } cases[] = {
      {kTarget, true},
      {SocketAddress::v4(0xC6120002u, 0), false},
      {SocketAddress::v4(0u, 27015), false},
      {std::nullopt, false},
  };
  // An address of zero or a port of zero each make the target absent on decode, as does no target
  // at all.
  for (const auto& c : cases) {
    auto d = decode_packet(test_key(), encode(kPayload, c.target));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.target.has_value(), c.present);
  }
  // The non-zero half is still written, so the bytes differ from "no target" but decode the same.
  EXPECT_NE(encode(kPayload, SocketAddress::v4(0xC6120002u, 0)), encode(kPayload, std::nullopt));
  // An IPv6 target cannot be carried and is written as no target.
  EXPECT_EQ(encode(kPayload, *base::parse_socket_address("[2001:db8::1]:27015")), encode(kPayload, std::nullopt));
}

TEST(PacketCodec, IgnoresFlagBits) {
  // Decode returns the flags as written for any value, all bits set included.
  for (std::uint16_t flags : {0x0000, 0x0010, 0x0020, 0x8001, 0xFFFF}) {
    auto d = decode_packet(test_key(), encode(kPayload, kTarget, flags));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.flags, flags);
  }
}

// Magic values are printed as 0x followed by four upper-case hex digits, as the 0x000a case shows.
TEST(PacketError, DisplayTexts) {
  struct Case {
    PacketError e;
    const char* text;
  } cases[] = {
      {PacketError::buffer_too_short(47), "Packet buffer too short: expected at least 48 bytes, got 47"},
      {PacketError::packet_too_large(1501), "Packet buffer too large: exceeds 1500 bytes, got 1501"},
      {PacketError::invalid_magic(0x5045), "Invalid protocol magic: expected 0x4B53, got 0x5045"},
      {PacketError::invalid_magic(0x000a), "Invalid protocol magic: expected 0x4B53, got 0x000A"},
      {PacketError::payload_length_mismatch(58, 57), "Invalid payload length: expected 58, got 57"},
      {PacketError::authentication_failed(), "Authentication failed: invalid MAC tag (possible spoofing or corruption)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.e), c.text);
}

// ---- relay-to-relay packets

const SocketAddress kClient = *base::parse_socket_address("10.0.0.7:5000");

// The buffer is kPeerHeaderLen plus the payload; by default the client is kClient and the payload
// is kPayload.
std::vector<std::uint8_t> encode_peer(std::uint8_t kind, std::optional<SocketAddress> client = kClient,
                                      std::span<const std::uint8_t> payload = kPayload) {
  std::vector<std::uint8_t> out(kPeerHeaderLen + payload.size());
  auto n = encode_peer_packet(test_key(), kind, client, payload, out);
  EXPECT_TRUE(n);
  return out;
}

TEST(PeerPacketCodec, EncodesTheGoldenBytesAndDecodesThem) {
  const auto wire = encode_peer(PEER_KIND_TO_CLIENT);
  // Golden bytes pin the encoding of a PEER_KIND_TO_CLIENT packet carrying kClient and kPayload.
  EXPECT_EQ(to_hex(wire), "504502000a0000071388" "1ea785b08853672d9c75850dec2e1356" "68656c6c6f2067616d65");
  auto d = decode_peer_packet(test_key(), wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, PEER_KIND_TO_CLIENT);
  EXPECT_EQ(d->client, kClient);
  EXPECT_EQ(std::vector<std::uint8_t>(d->payload.begin(), d->payload.end()), kPayload);
}

TEST(PeerPacketCodec, RejectsBadPackets) {
  const auto wire = encode_peer(PEER_KIND_TO_EGRESS);
  // Any length below the peer header gives a size error carrying the actual length.
  for (std::size_t n = 0; n < kPeerHeaderLen; ++n) {
    EXPECT_EQ(decode_peer_packet(test_key(), std::span(wire).first(n)).error(), PacketError::buffer_too_short(n)) << n;
  }
  // Past the header no length field is checked for the peer format; a truncated packet simply
  // fails the tag.
  for (std::size_t n = kPeerHeaderLen; n < wire.size(); ++n) {
    EXPECT_EQ(decode_peer_packet(test_key(), std::span(wire).first(n)).error(), PacketError::authentication_failed());
  }
  auto bad_magic = wire;
  // Only byte 1 changes, so the reported value keeps byte 0.
  bad_magic[1] = 'F';
  EXPECT_EQ(decode_peer_packet(test_key(), bad_magic).error(), PacketError::invalid_magic(0x5046));
  // Every byte from index 2 on is covered by the tag.
  for (std::size_t i = 2; i < wire.size(); ++i) {
    auto changed = wire;
    changed[i] ^= 0x80;
    EXPECT_EQ(decode_peer_packet(test_key(), changed).error(), PacketError::authentication_failed()) << i;
  }

  // A kind of 3 is encoded and tagged correctly but refused on decode. It is reported as an
  // invalid-magic error carrying the peer magic value, and its text still names the data-packet
  // magic.
  const auto kind3 = encode_peer(3);
  const auto e = decode_peer_packet(test_key(), kind3);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), PacketError::invalid_magic(0x5045));
  EXPECT_EQ(to_string(e.error()), "Invalid protocol magic: expected 0x4B53, got 0x5045");
}

TEST(PeerPacketCodec, SizeLimitsAndAbsentClient) {
  std::vector<std::uint8_t> full(kMaxPeerPayloadLen, 1), out(kMaxPeerPacketLen + 10);
  // A full payload fills exactly kMaxPeerPacketLen; one more byte reports 1527, so that limit is
  // 1526.
  EXPECT_EQ(encode_peer_packet(test_key(), 1, kClient, full, out).value(), kMaxPeerPacketLen);
  full.push_back(1);
  EXPECT_EQ(encode_peer_packet(test_key(), 1, kClient, full, out).error(), PacketError::packet_too_large(1527));
  std::vector<std::uint8_t> tiny(kPeerHeaderLen + kPayload.size() - 1);
  EXPECT_EQ(encode_peer_packet(test_key(), 1, kClient, kPayload, tiny).error(), PacketError::buffer_too_short(tiny.size()));

  // An absent client, a port of zero and an IPv6 client all decode as no client.
  for (auto client : {std::optional<SocketAddress>{}, std::optional(SocketAddress::v4(0x0A000007u, 0)),
                      base::parse_socket_address("[::1]:5000")}) {
    auto d = decode_peer_packet(test_key(), encode_peer(1, client));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->client);
  }
}

}  // namespace
}  // namespace kestrune::proto
