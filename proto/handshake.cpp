/*
 * Runs an X25519 handshake between a client and a relay and derives the keys that follow from it.
 * begin_handshake makes an ephemeral key and combines it with the relay's static public key into
 * es. It then sends its ephemeral public key and a random nonce under a tag keyed from es, and
 * keeps those secrets in a HandshakeInitiator. answer_handshake recomputes es from the relay's
 * static secret and checks that tag. It then makes its own ephemeral key to get ee, derives the
 * session key from es and ee, and answers with the nonce echoed under a tag keyed by that session
 * key. finish_handshake recomputes ee and the same session key, and checks the response tag.
 */
#include "proto/handshake.h"

#include <sodium.h>

#include <cstring>

#include "base/bytes.h"
#include "base/random.h"
#include "proto/blake3.h"
#include "proto/x25519.h"

namespace kestrune::proto {

using base::load_be16;
using base::load_be32;

namespace {

// sodium_memzero is used so the zeroing of a secret cannot be dropped as a dead store, which a
// plain memset just before the array goes out of scope could be.
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) noexcept {
  sodium_memzero(a.data(), a.size());
}

// The label selects the BLAKE3 derivation context, so the same material gives unrelated keys under
// different labels.
Key derive(std::string_view label, std::span<const std::uint8_t> material) {
  Key out{};
  blake3_derive_key(label, material, out);
  return out;
}

// Header bytes of a handshake packet (tag left zero), then the tag over bytes 0-31 and the payload.
void write_handshake(std::uint8_t* p, KeyView tag_key, std::uint16_t flags, const std::uint8_t session_id_be[4],
                     std::uint64_t now_us, std::span<const std::uint8_t, 32> ephemeral_public,
                     std::span<const std::uint8_t, 16> nonce) {
  // Zeroing first leaves bytes 8-15 and 26-31 at zero, since a handshake fills neither; both ends
  // hash bytes 0-31, so those zeros are part of what the tag covers.
  std::memset(p, 0, kHandshakeLen);
  base::store_be16(p, kMagic);
  base::store_be16(p + 2, flags);
  std::memcpy(p + 4, session_id_be, 4);
  base::store_be64(p + 16, now_us);
  base::store_be16(p + 24, kHandshakePayloadLen);
  std::memcpy(p + 48, ephemeral_public.data(), 32);
  std::memcpy(p + 80, nonce.data(), 16);
  // The tag skips its own field: it covers header bytes 0-31 and the 48-byte payload (ephemeral
  // public key at 48, nonce at 80), the same ranges handshake_tag_ok recomputes.
  blake3_keyed_hash_16(tag_key, std::span<const std::uint8_t>(p, 32), std::span<const std::uint8_t>(p + 48, 48),
                       std::span<std::uint8_t, 16>(p + kTagOffset, kTagLen));
}

// Recomputes the tag with `key` over the same ranges and compares it in constant time; p must
// point at kHandshakeLen readable bytes.
bool handshake_tag_ok(KeyView key, const std::uint8_t* p) {
  Tag expected{};
  blake3_keyed_hash_16(key, std::span<const std::uint8_t>(p, 32), std::span<const std::uint8_t>(p + 48, 48), expected);
  return tags_equal(expected, std::span<const std::uint8_t, 16>(p + kTagOffset, kTagLen));
}

}  // namespace

// The trailing return is reached only for a kind value outside the enumerators, such as one cast
// from a raw byte.
std::string to_string(const HandshakeError& e) {
  using K = HandshakeError::Kind;
  switch (e.kind) {
    case K::Protocol:
      return fmt::format("Protocol error: {}", to_string(e.packet));
    case K::InvalidPayloadSize:
      return fmt::format("Handshake payload invalid size: expected {}, got {}", e.expected, e.actual);
    case K::InvalidFlags:
      return fmt::format("Invalid handshake packet flags: expected 0x{:04X}, got 0x{:04X}", e.expected, e.actual);
    case K::SessionIdMismatch:
      return fmt::format("Handshake session ID mismatch: expected {}, got {}", e.expected, e.actual);
    case K::AuthenticationFailed:
      return "Handshake authentication tag verification failed";
    case K::NonceMismatch:
      return "Handshake nonce mismatch: replay or desynchronization detected";
    case K::BufferTooShort:
      return fmt::format("Buffer too short: expected at least {} bytes, got {}", e.expected, e.actual);
  }
  return "Unknown handshake error";
}

Key derive_init_auth_key(KeyView es) { return derive(kInitAuthLabel, es); }

// Material is es then ee, 64 bytes; both ends must concatenate in this order to derive the same
// key, and the stack copy is wiped because it holds both secrets.
Key derive_session_key(KeyView es, KeyView ee) {
  std::array<std::uint8_t, 64> material{};
  std::memcpy(material.data(), es.data(), 32);
  std::memcpy(material.data() + 32, ee.data(), 32);
  Key k = derive(kSessionLabel, material);
  wipe(material);
  return k;
}

// Material is the 32-byte session key followed by secondary_id big-endian, so for id 1 bytes 32-35
// are 00 00 00 01 and each id yields its own key from one session key.
Key derive_secondary_key(KeyView session_key, std::uint32_t secondary_id) {
  std::array<std::uint8_t, 36> material{};
  std::memcpy(material.data(), session_key.data(), 32);
  base::store_be32(material.data() + 32, secondary_id);
  Key k = derive(kSecondaryLabel, material);
  wipe(material);
  return k;
}

// Depends only on the static secret, so every holder of that secret derives the same key, whatever
// the session.
Key derive_peer_link_key(KeyView static_secret) { return derive(kPeerLinkLabel, static_secret); }

StaticKeyPair generate_static_keypair() {
  StaticKeyPair kp;
  base::random_bytes(kp.secret, "Failed to get system randomness for server key");
  kp.public_key = x25519_public(kp.secret);
  return kp;
}

// Copies the secrets, then zeroes the ephemeral secret and es in the source so only one object
// still holds them; the nonce and session id are left in place.
HandshakeInitiator::HandshakeInitiator(HandshakeInitiator&& other) noexcept
    : ephemeral_secret_(other.ephemeral_secret_), es_(other.es_), nonce_(other.nonce_), session_id_(other.session_id_) {
  other.wipe();
}

// Self-move is skipped because wiping `other` would then erase this object's own secrets.
HandshakeInitiator& HandshakeInitiator::operator=(HandshakeInitiator&& other) noexcept {
  if (this != &other) {
    ephemeral_secret_ = other.ephemeral_secret_;
    es_ = other.es_;
    nonce_ = other.nonce_;
    session_id_ = other.session_id_;
    other.wipe();
  }
  return *this;
}

HandshakeInitiator::~HandshakeInitiator() { wipe(); }

void HandshakeInitiator::wipe() noexcept {
  kestrune::proto::wipe(ephemeral_secret_);
  kestrune::proto::wipe(es_);
}

tl::expected<HandshakeInitiator, HandshakeError> begin_handshake(KeyView relay_public, std::uint32_t session_id,
                                                                 std::span<std::uint8_t> out, std::uint64_t now_us) {
  // The output size is checked before any randomness is drawn or any key computed.
  if (out.size() < kHandshakeLen) return tl::unexpected(HandshakeError::buffer_too_short(out.size()));

  HandshakeInitiator init;
  init.session_id_ = session_id;
  base::random_bytes(init.ephemeral_secret_, "Failed to get system randomness for ephemeral key");
  Key ephemeral_public = x25519_public(init.ephemeral_secret_);
  // es ties the init to the relay's static key: only the holder of the matching static secret can
  // recompute the tag key.
  init.es_ = x25519(init.ephemeral_secret_, relay_public);
  Key init_auth = derive_init_auth_key(init.es_);
  base::random_bytes(init.nonce_, "Failed to get system randomness for nonce");

  std::uint8_t id_be[4];
  base::store_be32(id_be, session_id);
  write_handshake(out.data(), init_auth, FLAG_HANDSHAKE_INIT, id_be, now_us, ephemeral_public, init.nonce_);
  // The tag key is needed only for this packet; es stays in the initiator because finish_handshake
  // needs it for the session key.
  wipe(init_auth);
  return init;
}

tl::expected<HandshakeAnswer, HandshakeError> answer_handshake(KeyView static_secret,
                                                               std::span<const std::uint8_t> datagram,
                                                               std::span<std::uint8_t> out, std::uint64_t now_us) {
  // A datagram longer than 96 bytes passes this check and its extra bytes are ignored.
  if (datagram.size() < kHandshakeLen) return tl::unexpected(HandshakeError::buffer_too_short(datagram.size()));
  if (out.size() < kHandshakeLen) return tl::unexpected(HandshakeError::buffer_too_short(out.size()));
  const std::uint8_t* p = datagram.data();
  if (const auto magic = load_be16(p); magic != kMagic) {
    return tl::unexpected(HandshakeError::protocol(PacketError::invalid_magic(magic)));
  }
  // Only the INIT bit has to be set; other flag bits are accepted.
  if (const auto flags = load_be16(p + 2); (flags & FLAG_HANDSHAKE_INIT) == 0) {
    return tl::unexpected(HandshakeError::invalid_flags(FLAG_HANDSHAKE_INIT, flags));
  }
  if (const auto len = load_be16(p + 24); len != kHandshakePayloadLen) {
    return tl::unexpected(HandshakeError::invalid_payload_size(len));
  }

  const std::span<const std::uint8_t, 32> client_public(p + 48, 32);
  Key es = x25519(static_secret, client_public);
  // A low-order client key makes es zero, and with it the tag key and the session key public.
  if (x25519_is_zero(es)) return tl::unexpected(HandshakeError::authentication_failed());
  Key init_auth = derive_init_auth_key(es);
  // Until this check passes, nothing is written to `out` and no relay ephemeral key is made.
  const bool authentic = handshake_tag_ok(init_auth, p);
  wipe(init_auth);
  if (!authentic) {
    wipe(es);
    return tl::unexpected(HandshakeError::authentication_failed());
  }

  // The fresh relay ephemeral key gives ee, so the session key also depends on both ephemeral
  // secrets, not only on es; relay_secret is wiped as soon as ee exists.
  Key relay_secret{};
  base::random_bytes(relay_secret, "Failed to get system randomness for server ephemeral key");
  const Key relay_public = x25519_public(relay_secret);
  Key ee = x25519(relay_secret, client_public);
  wipe(relay_secret);

  HandshakeAnswer answer;
  answer.session_key = derive_session_key(es, ee);
  wipe(es);
  wipe(ee);
  // The client's nonce and session id bytes are echoed as received, and the response is tagged
  // with the new session key, so a valid tag shows the relay derived the same key.
  std::memcpy(answer.client_nonce.data(), p + 80, 16);
  answer.session_id = load_be32(p + 4);
  write_handshake(out.data(), answer.session_key, FLAG_HANDSHAKE_RESPONSE, p + 4, now_us, relay_public,
                  answer.client_nonce);
  answer.response_len = kHandshakeLen;
  return answer;
}

tl::expected<Key, HandshakeError> finish_handshake(const HandshakeInitiator& init,
                                                   std::span<const std::uint8_t> datagram) {
  // Checks go from cheap to costly: framing, flags, session id, length and the nonce echo come
  // before any X25519 or key derivation.
  if (datagram.size() < kHandshakeLen) return tl::unexpected(HandshakeError::buffer_too_short(datagram.size()));
  const std::uint8_t* p = datagram.data();
  if (const auto magic = load_be16(p); magic != kMagic) {
    return tl::unexpected(HandshakeError::protocol(PacketError::invalid_magic(magic)));
  }
  if (const auto flags = load_be16(p + 2); (flags & FLAG_HANDSHAKE_RESPONSE) == 0) {
    return tl::unexpected(HandshakeError::invalid_flags(FLAG_HANDSHAKE_RESPONSE, flags));
  }
  if (const auto id = load_be32(p + 4); id != init.session_id_) {
    return tl::unexpected(HandshakeError::session_id_mismatch(init.session_id_, id));
  }
  if (const auto len = load_be16(p + 24); len != kHandshakePayloadLen) {
    return tl::unexpected(HandshakeError::invalid_payload_size(len));
  }
  // The nonce is public, so a plain comparison leaks nothing.
  if (std::memcmp(p + 80, init.nonce_.data(), 16) != 0) return tl::unexpected(HandshakeError::nonce_mismatch());

  Key ee = x25519(init.ephemeral_secret_, std::span<const std::uint8_t, 32>(p + 48, 32));
  // A low-order relay ephemeral key would leave only es to the session key; refuse it.
  if (x25519_is_zero(ee)) return tl::unexpected(HandshakeError::authentication_failed());
  Key session_key = derive_session_key(init.es_, ee);
  wipe(ee);
  // A matching tag shows the relay knew both es and ee; on a mismatch the derived key is wiped
  // instead of returned.
  if (!handshake_tag_ok(session_key, p)) {
    wipe(session_key);
    return tl::unexpected(HandshakeError::authentication_failed());
  }
  return session_key;
}

}  // namespace kestrune::proto
