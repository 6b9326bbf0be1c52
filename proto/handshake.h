/*
 * Declares the client–relay handshake: the 96-byte packet size, the derivation labels, the error
 * type and the move-only client state. A client calls begin_handshake, sends the bytes, and passes
 * the relay's reply together with the same HandshakeInitiator to finish_handshake. The relay runs
 * answer_handshake in between. HandshakeError carries a kind and up to two numbers, and both
 * to_string and the fmt formatter turn it into text.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/clock.h"
#include "proto/packet.h"

namespace kestrune::proto {

// 96 is a 48-byte header followed by the 48-byte payload, which holds the 32-byte ephemeral public
// key and then the 16-byte nonce.
inline constexpr std::size_t kHandshakeLen = 96;
inline constexpr std::size_t kHandshakePayloadLen = 48;
using Nonce = std::array<std::uint8_t, 16>;

// Context labels of the key derivations; both ends must be built with the same four.
inline constexpr std::string_view kInitAuthLabel = "kestrune 2026 handshake init auth";
inline constexpr std::string_view kSessionLabel = "kestrune 2026 tunnel session key";
inline constexpr std::string_view kSecondaryLabel = "kestrune 2026 secondary child key";
inline constexpr std::string_view kPeerLinkLabel = "kestrune 2026 relay links";
// Pins the label lengths, so any edit to a label's text fails the build instead of producing keys
// the other end cannot match.
static_assert(kInitAuthLabel.size() == 33 && kSessionLabel.size() == 32 && kSecondaryLabel.size() == 33 &&
              kPeerLinkLabel.size() == 25);

struct HandshakeError {
  enum class Kind : std::uint8_t {
    Protocol,            // packet = the packet error
    InvalidPayloadSize,  // expected 48, actual
    InvalidFlags,        // expected, actual (16-bit)
    SessionIdMismatch,   // expected, actual (32-bit)
    AuthenticationFailed,
    NonceMismatch,
    BufferTooShort,  // expected 96, actual
  };
  Kind kind;
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  // Filler for kinds other than Protocol; operator== compares every field, so the factories leave
  // it at this default to keep equal errors equal.
  PacketError packet{PacketError::Kind::AuthenticationFailed};

  static HandshakeError protocol(PacketError e) { return {Kind::Protocol, 0, 0, e}; }
  // The expected value is the fixed 48 of kHandshakePayloadLen; only the received length varies.
  static HandshakeError invalid_payload_size(std::uint64_t got) { return {Kind::InvalidPayloadSize, 48, got}; }
  static HandshakeError invalid_flags(std::uint16_t want, std::uint16_t got) { return {Kind::InvalidFlags, want, got}; }
  static HandshakeError session_id_mismatch(std::uint32_t want, std::uint32_t got) {
    return {Kind::SessionIdMismatch, want, got};
  }
  static HandshakeError authentication_failed() { return {Kind::AuthenticationFailed}; }
  static HandshakeError nonce_mismatch() { return {Kind::NonceMismatch}; }
  static HandshakeError buffer_too_short(std::uint64_t got) { return {Kind::BufferTooShort, kHandshakeLen, got}; }

  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};
std::string to_string(const HandshakeError& e);

// Client state between sending the HandshakeInit and receiving the answer. Move-only; its
// secrets are wiped when it goes away.
class HandshakeInitiator {
 public:
  HandshakeInitiator(const HandshakeInitiator&) = delete;
  HandshakeInitiator& operator=(const HandshakeInitiator&) = delete;
  HandshakeInitiator(HandshakeInitiator&& other) noexcept;
  HandshakeInitiator& operator=(HandshakeInitiator&& other) noexcept;
  ~HandshakeInitiator();

  std::uint32_t session_id() const noexcept { return session_id_; }
  const Nonce& nonce() const noexcept { return nonce_; }

 private:
  // Private, so only begin_handshake, a friend, can create an initiator; a moved-from one keeps
  // zeroed secrets.
  HandshakeInitiator() = default;
  void wipe() noexcept;
  friend tl::expected<HandshakeInitiator, HandshakeError> begin_handshake(KeyView, std::uint32_t,
                                                                           std::span<std::uint8_t>, std::uint64_t);
  friend tl::expected<Key, HandshakeError> finish_handshake(const HandshakeInitiator&, std::span<const std::uint8_t>);

  Key ephemeral_secret_{};
  // es is kept rather than recomputed, because finish_handshake combines it with ee and the relay
  // public key is not passed again.
  Key es_{};
  Nonce nonce_{};
  std::uint32_t session_id_ = 0;
};

// Writes the 96-byte HandshakeInit for `session_id` to `out`.
tl::expected<HandshakeInitiator, HandshakeError> begin_handshake(KeyView relay_public, std::uint32_t session_id,
                                                                 std::span<std::uint8_t> out,
                                                                 std::uint64_t now_us = base::wall_clock_us());

// Checks the relay's response and returns the session key; the initiator is taken by const
// reference and left unchanged, so another response can be tried after a failure.
tl::expected<Key, HandshakeError> finish_handshake(const HandshakeInitiator& initiator,
                                                   std::span<const std::uint8_t> datagram);

struct HandshakeAnswer {
  Key session_key{};
  Nonce client_nonce{};
  std::uint32_t session_id = 0;
  // Set only on success, to kHandshakeLen.
  std::size_t response_len = 0;  // bytes written to `out` (always 96)
};

// Relay side: checks the HandshakeInit and writes the 96-byte HandshakeResponse to `out`.
tl::expected<HandshakeAnswer, HandshakeError> answer_handshake(KeyView static_secret,
                                                               std::span<const std::uint8_t> datagram,
                                                               std::span<std::uint8_t> out,
                                                               std::uint64_t now_us = base::wall_clock_us());

Key derive_session_key(KeyView es, KeyView ee);
Key derive_secondary_key(KeyView session_key, std::uint32_t secondary_id);
// The peer link key depends only on the static secret, not on any session.
Key derive_peer_link_key(KeyView static_secret);
Key derive_init_auth_key(KeyView es);

struct StaticKeyPair {
  Key secret{};
  Key public_key{};
};
// 32 random bytes and their X25519 public key; a failing random source stops the process.
StaticKeyPair generate_static_keypair();

}  // namespace kestrune::proto

template <>
struct fmt::formatter<kestrune::proto::HandshakeError> : fmt::formatter<std::string_view> {
  // Formats through to_string, so `{}` of an error prints the same text as to_string.
  auto format(const kestrune::proto::HandshakeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::proto::to_string(e), ctx);
  }
};
