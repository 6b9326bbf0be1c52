/*
 * Encodes and decodes the tunnel's data packets and the relay-to-relay peer packets. Each is a
 * fixed big-endian header followed by the payload and authenticated with a 16-byte keyed BLAKE3
 * tag. A data header carries magic, flags, session id, sequence, timestamp, payload length and a
 * 6-byte IPv4 target; the tag covers the header bytes before the tag field plus the payload.
 * Encoding can be split: encode_packet_untagged writes all but the tag, and packet_tag_job
 * describes the hash for a later step. On the decode side, decode_packet_with_tag checks against a
 * tag computed elsewhere. The decoders check framing before the tag and read fields only once it
 * matches.
 */
#include "proto/packet.h"

#include <cstring>

#include "base/bytes.h"
#include "proto/blake3.h"

namespace kestrune::proto {

using base::load_be16;
using base::load_be32;
using base::load_be64;
using base::store_be16;
using base::store_be32;
using base::store_be64;

// BufferTooShort, PacketTooLarge and InvalidMagic print only `value`; PayloadLengthMismatch prints
// `value` as the expected length and `actual` as the received one.
std::string to_string(const PacketError& e) {
  switch (e.kind) {
    case PacketError::Kind::BufferTooShort:
      return fmt::format("Packet buffer too short: expected at least {} bytes, got {}", kHeaderLen, e.value);
    case PacketError::Kind::PacketTooLarge:
      return fmt::format("Packet buffer too large: exceeds {} bytes, got {}", kMaxPacketLen, e.value);
    case PacketError::Kind::InvalidMagic:
      return fmt::format("Invalid protocol magic: expected 0x{:04X}, got 0x{:04X}", kMagic, e.value);
    case PacketError::Kind::PayloadLengthMismatch:
      return fmt::format("Invalid payload length: expected {}, got {}", e.value, e.actual);
    case PacketError::Kind::AuthenticationFailed:
      return "Authentication failed: invalid MAC tag (possible spoofing or corruption)";
  }
  return "Unknown packet error";
}

// The XOR of every byte pair is ORed together, so the loop always runs 16 steps and its time does
// not depend on where the tags first differ.
bool tags_equal(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) noexcept {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 16; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit comparison.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

// Only IPv4 fits in six bytes: an absent or IPv6 target encodes as six zero bytes, which
// target_of6 reads back as no target. The port is big-endian, so 443 becomes 01 BB.
std::array<std::uint8_t, 6> target6_of(const std::optional<SocketAddress>& target) noexcept {
  std::array<std::uint8_t, 6> out{};
  if (target && target->is_v4()) {
    std::memcpy(out.data(), target->addr.data(), 4);
    store_be16(out.data() + 4, target->port);
  }
  return out;
}

std::optional<SocketAddress> target_of6(std::span<const std::uint8_t, 6> bytes) noexcept {
  const std::uint32_t addr = load_be32(bytes.data());
  const std::uint16_t port = load_be16(bytes.data() + 4);
  // A zero address or a zero port means no target, so neither can be carried as a real target.
  if (addr == 0 || port == 0) return std::nullopt;
  return SocketAddress::v4(addr, port);
}

tl::expected<std::size_t, PacketError> encode_packet_untagged(std::uint32_t session_id, std::uint64_t seq,
                                                              std::uint64_t timestamp_us, std::uint16_t flags,
                                                              const std::optional<SocketAddress>& target,
                                                              std::span<const std::uint8_t> payload,
                                                              std::span<std::uint8_t> out) {
  // total is computed before the check so a too-large payload reports the whole packet size; the
  // check also keeps the 16-bit length store below exact.
  const std::size_t total = kHeaderLen + payload.size();
  if (payload.size() > kMaxPayloadLen) return tl::unexpected(PacketError::packet_too_large(total));
  if (out.size() < total) return tl::unexpected(PacketError::buffer_too_short(out.size()));

  std::uint8_t* p = out.data();
  store_be16(p, kMagic);
  store_be16(p + 2, flags);
  store_be32(p + 4, session_id);
  store_be64(p + 8, seq);
  store_be64(p + 16, timestamp_us);
  store_be16(p + 24, static_cast<std::uint16_t>(payload.size()));
  const auto t6 = target6_of(target);
  std::memcpy(p + 26, t6.data(), t6.size());
  // The payload may already sit at offset 48 of `out` (callers that build in place).
  if (!payload.empty() && payload.data() != p + kHeaderLen) std::memmove(p + kHeaderLen, payload.data(), payload.size());
  // The tag field is not written here and keeps whatever `out` held until a later step, such as a
  // job from packet_tag_job, fills it.
  return total;
}

// Describes the tag computation without running it: the key, the header up to the tag field, the
// payload from kHeaderLen and where to write. The job keeps raw pointers, so the key and packet
// must outlive it, and the packet must hold at least kHeaderLen bytes.
TagJob packet_tag_job(KeyView key, std::span<const std::uint8_t> packet, std::uint8_t* tag_out) noexcept {
  return TagJob{key.data(), packet.first(kTagOffset), packet.subspan(kHeaderLen), tag_out};
}

tl::expected<std::size_t, PacketError> encode_packet(KeyView key, std::uint32_t session_id, std::uint64_t seq,
                                                     std::uint64_t timestamp_us, std::uint16_t flags,
                                                     const std::optional<SocketAddress>& target,
                                                     std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  const auto n = encode_packet_untagged(session_id, seq, timestamp_us, flags, target, payload, out);
  if (!n) return n;
  std::uint8_t* p = out.data();
  // Hashes the same two ranges that decode_packet recomputes and writes the result into the tag
  // field.
  blake3_keyed_hash_16(key, std::span<const std::uint8_t>(p, kTagOffset),
                       std::span<const std::uint8_t>(p + kHeaderLen, *n - kHeaderLen),
                       std::span<std::uint8_t, 16>(p + kTagOffset, kTagLen));
  return n;
}

// The length must be exact: a datagram whose length field says 100 must be kHeaderLen + 100 bytes
// long, so trailing bytes are rejected, not ignored.
std::optional<PacketError> packet_framing_error(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kHeaderLen) return PacketError::buffer_too_short(d.size());
  if (d.size() > kMaxPacketLen) return PacketError::packet_too_large(d.size());
  const std::uint16_t magic = load_be16(d.data());
  if (magic != kMagic) return PacketError::invalid_magic(magic);
  const std::uint16_t payload_len = load_be16(d.data() + 24);
  if (d.size() != kHeaderLen + payload_len) return PacketError::payload_length_mismatch(kHeaderLen + payload_len, d.size());
  return std::nullopt;
}

tl::expected<DecodedPacket, PacketError> decode_packet_with_tag(std::span<const std::uint8_t, 16> expected_tag,
                                                                std::span<const std::uint8_t> d) {
  // Framing is checked here too, because callers holding a precomputed tag reach this without
  // decode_packet.
  if (const auto e = packet_framing_error(d)) return tl::unexpected(*e);
  const std::uint8_t* p = d.data();
  // The tag is compared before any field is parsed, so a packet that fails it yields no decoded
  // fields.
  if (!tags_equal(expected_tag, std::span<const std::uint8_t, 16>(p + kTagOffset, kTagLen))) {
    return tl::unexpected(PacketError::authentication_failed());
  }

  DecodedPacket out;
  auto& h = out.header;
  h.flags = load_be16(p + 2);
  h.session_id = load_be32(p + 4);
  h.seq = load_be64(p + 8);
  h.timestamp_us = load_be64(p + 16);
  h.payload_len = load_be16(p + 24);
  h.target = target_of6(std::span<const std::uint8_t, 6>(p + 26, 6));
  std::memcpy(h.tag.data(), p + kTagOffset, kTagLen);
  // The payload is a view into d and is valid only while the datagram buffer is.
  out.payload = d.subspan(kHeaderLen);
  return out;
}

tl::expected<DecodedPacket, PacketError> decode_packet(KeyView key, std::span<const std::uint8_t> d) {
  // Checking framing first guarantees d holds the full header, so the ranges passed to the hash
  // are in bounds.
  if (const auto e = packet_framing_error(d)) return tl::unexpected(*e);
  Tag expected{};
  blake3_keyed_hash_16(key, d.first(kTagOffset), d.subspan(kHeaderLen), expected);
  return decode_packet_with_tag(expected, d);
}

// There is no length check: the caller must already know the datagram holds at least 8 bytes.
std::uint32_t peek_session_id(std::span<const std::uint8_t> datagram) noexcept {
  return load_be32(datagram.data() + 4);
}

tl::expected<std::size_t, PacketError> encode_peer_packet(KeyView peer_key, std::uint8_t kind,
                                                          const std::optional<SocketAddress>& client,
                                                          std::span<const std::uint8_t> payload,
                                                          std::span<std::uint8_t> out) {
  const std::size_t total = kPeerHeaderLen + payload.size();
  // Same size handling as data packets, against the peer payload limit.
  if (payload.size() > kMaxPeerPayloadLen) return tl::unexpected(PacketError::packet_too_large(total));
  if (out.size() < total) return tl::unexpected(PacketError::buffer_too_short(out.size()));
  std::uint8_t* p = out.data();
  store_be16(p, kPeerMagic);
  p[2] = kind;
  // The reserved byte is written as zero and is covered by the tag.
  p[3] = 0;
  const auto c6 = target6_of(client);
  std::memcpy(p + 4, c6.data(), c6.size());
  if (!payload.empty() && payload.data() != p + kPeerHeaderLen) {
    std::memmove(p + kPeerHeaderLen, payload.data(), payload.size());
  }
  // The tag covers bytes 0-9 (magic, kind, reserved byte and client address) plus the payload, and
  // is written at bytes 10-25.
  blake3_keyed_hash_16(peer_key, std::span<const std::uint8_t>(p, 10),
                       std::span<const std::uint8_t>(p + kPeerHeaderLen, payload.size()),
                       std::span<std::uint8_t, 16>(p + 10, kTagLen));
  return total;
}

tl::expected<DecodedPeerPacket, PacketError> decode_peer_packet(KeyView peer_key, std::span<const std::uint8_t> d) {
  if (d.size() < kPeerHeaderLen) return tl::unexpected(PacketError::buffer_too_short(d.size()));
  const std::uint8_t* p = d.data();
  const std::uint16_t magic = load_be16(p);
  if (magic != kPeerMagic) return tl::unexpected(PacketError::invalid_magic(magic));
  const auto payload = d.subspan(kPeerHeaderLen);
  Tag expected{};
  blake3_keyed_hash_16(peer_key, d.first(10), payload, expected);
  if (!tags_equal(expected, std::span<const std::uint8_t, 16>(p + 10, kTagLen))) {
    return tl::unexpected(PacketError::authentication_failed());
  }
  const std::uint8_t kind = p[2];
  // Kind is read only after the tag matches; an unknown kind is reported as InvalidMagic with
  // kPeerMagic as its value.
  if (kind != PEER_KIND_TO_EGRESS && kind != PEER_KIND_TO_CLIENT) {
    return tl::unexpected(PacketError::invalid_magic(kPeerMagic));
  }
  // The client is no target when bytes 4-9 hold a zero address or port; the payload is a view into
  // d.
  return DecodedPeerPacket{kind, target_of6(std::span<const std::uint8_t, 6>(p + 4, 6)), payload};
}

}  // namespace kestrune::proto
