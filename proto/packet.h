#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "proto/blake3.h"

namespace kestrune::proto {

using base::SocketAddress;
using Key = std::array<std::uint8_t, 32>;
using KeyView = std::span<const std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kHeaderLen = 48;
inline constexpr std::size_t kMaxPacketLen = 1500;
inline constexpr std::size_t kMaxPayloadLen = kMaxPacketLen - kHeaderLen;  // 1452
inline constexpr std::uint16_t kMagic = 0x4B53;                            // "KS"
inline constexpr std::size_t kTagOffset = 32;
inline constexpr std::size_t kTagLen = 16;

inline constexpr std::uint16_t FLAG_PROBE = 0x0004;
inline constexpr std::uint16_t FLAG_PARITY = 0x0008;
inline constexpr std::uint16_t FLAG_HANDSHAKE_INIT = 0x0010;
inline constexpr std::uint16_t FLAG_HANDSHAKE_RESPONSE = 0x0020;
inline constexpr std::uint16_t FLAG_SECONDARY_OPEN = 0x0040;

// "PF" before a whole data packet: a client asks a non-egress relay to hand it to its peer.
inline constexpr std::array<std::uint8_t, 2> kPeerForwardMarker = {0x50, 0x46};
inline constexpr std::size_t kMaxMarkedPacketLen = kMaxPacketLen + 2;

inline constexpr std::uint16_t kPeerMagic = 0x5045;  // "PE"
inline constexpr std::size_t kPeerHeaderLen = 26;
inline constexpr std::size_t kMaxPeerPayloadLen = 1500;
inline constexpr std::size_t kMaxPeerPacketLen = kPeerHeaderLen + kMaxPeerPayloadLen;  // 1526
inline constexpr std::uint8_t PEER_KIND_TO_EGRESS = 1;
inline constexpr std::uint8_t PEER_KIND_TO_CLIENT = 2;

struct PacketError {
  enum class Kind : std::uint8_t {
    BufferTooShort,         // value = the length that was too short
    PacketTooLarge,         // value = the length that was too large
    InvalidMagic,           // value = the found 16-bit magic
    PayloadLengthMismatch,  // value = expected, actual = actual
    AuthenticationFailed,
  };
  Kind kind;
  std::size_t value = 0;
  std::size_t actual = 0;

  static PacketError buffer_too_short(std::size_t got) { return {Kind::BufferTooShort, got}; }
  static PacketError packet_too_large(std::size_t got) { return {Kind::PacketTooLarge, got}; }
  static PacketError invalid_magic(std::uint16_t found) { return {Kind::InvalidMagic, found}; }
  static PacketError payload_length_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::PayloadLengthMismatch, expected, got};
  }
  static PacketError authentication_failed() { return {Kind::AuthenticationFailed}; }

  friend bool operator==(const PacketError&, const PacketError&) = default;
};
std::string to_string(const PacketError& e);

struct PacketHeader {
  std::uint16_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::uint16_t payload_len = 0;
  std::optional<SocketAddress> target;  // always IPv4 when present
  Tag tag{};
};

struct DecodedPacket {
  PacketHeader header;
  std::span<const std::uint8_t> payload;  // view into the caller's datagram
};

struct DecodedPeerPacket {
  std::uint8_t kind = 0;
  std::optional<SocketAddress> client;
  std::span<const std::uint8_t> payload;  // a whole data packet, view into the datagram
};

// Writes header, tag and payload to `out`; returns the packet length (48 + payload length).
tl::expected<std::size_t, PacketError> encode_packet(KeyView key, std::uint32_t session_id, std::uint64_t seq,
                                                     std::uint64_t timestamp_us, std::uint16_t flags,
                                                     const std::optional<SocketAddress>& target,
                                                     std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

tl::expected<DecodedPacket, PacketError> decode_packet(KeyView key, std::span<const std::uint8_t> datagram);

// For tagging many packets in one blake3_keyed_hash_16_many call.
//
// The checks decode_packet makes before it looks at the tag, in its order; nothing when the
// datagram passes them.
std::optional<PacketError> packet_framing_error(std::span<const std::uint8_t> datagram) noexcept;
// The tag job of a packet of at least 48 bytes: header bytes 0-31 and the payload under `key`,
// the tag written to `tag_out` (the packet's own tag field when encoding).
TagJob packet_tag_job(KeyView key, std::span<const std::uint8_t> packet, std::uint8_t* tag_out) noexcept;
// The job points at the key until the batch is tagged: a temporary key would be gone by then.
TagJob packet_tag_job(const Key&& key, std::span<const std::uint8_t> packet, std::uint8_t* tag_out) = delete;
// decode_packet with the tag the datagram must carry already computed: same checks, same order,
// same errors.
tl::expected<DecodedPacket, PacketError> decode_packet_with_tag(std::span<const std::uint8_t, 16> expected_tag,
                                                                std::span<const std::uint8_t> datagram);
// encode_packet but for the tag, which packet_tag_job(key, packet, packet + 32) then computes.
tl::expected<std::size_t, PacketError> encode_packet_untagged(std::uint32_t session_id, std::uint64_t seq,
                                                              std::uint64_t timestamp_us, std::uint16_t flags,
                                                              const std::optional<SocketAddress>& target,
                                                              std::span<const std::uint8_t> payload,
                                                              std::span<std::uint8_t> out);

// Session id at offset 4 read before any check; the caller guarantees at least 48 bytes.
std::uint32_t peek_session_id(std::span<const std::uint8_t> datagram) noexcept;

tl::expected<std::size_t, PacketError> encode_peer_packet(KeyView peer_key, std::uint8_t kind,
                                                          const std::optional<SocketAddress>& client,
                                                          std::span<const std::uint8_t> payload,
                                                          std::span<std::uint8_t> out);

tl::expected<DecodedPeerPacket, PacketError> decode_peer_packet(KeyView peer_key, std::span<const std::uint8_t> datagram);

// The six bytes of an IPv4 target as carried on the wire (address, port), zero when absent
// or not IPv4; and back, where a zero address or port means "no target".
std::array<std::uint8_t, 6> target6_of(const std::optional<SocketAddress>& target) noexcept;
std::optional<SocketAddress> target_of6(std::span<const std::uint8_t, 6> bytes) noexcept;

// Compares two tags in time independent of where they differ.
bool tags_equal(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) noexcept;

}  // namespace kestrune::proto

template <>
struct fmt::formatter<kestrune::proto::PacketError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::proto::PacketError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::proto::to_string(e), ctx);
  }
};
