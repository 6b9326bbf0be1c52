#include "proto/x25519.h"

#include <sodium.h>

namespace kestrune::proto {
namespace {
// Picks the fastest curve implementation for this CPU; idempotent and thread-safe.
[[maybe_unused]] const int kSodiumReady = sodium_init();
}  // namespace

X25519Key x25519_clamp(std::span<const std::uint8_t, 32> secret) noexcept {
  X25519Key k;
  std::copy(secret.begin(), secret.end(), k.begin());
  k[0] &= 0xF8;
  k[31] &= 0x3F;
  k[31] |= 0x40;
  return k;
}

X25519Key x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point) noexcept {
  X25519Key clamped = x25519_clamp(secret);
  X25519Key out{};
  // libsodium refuses (returns -1) when the result is all zero; the output is zero then,
  // which is exactly the RFC's value, so the return code carries no extra information.
  if (crypto_scalarmult_curve25519(out.data(), clamped.data(), point.data()) != 0) out.fill(0);
  sodium_memzero(clamped.data(), clamped.size());
  return out;
}

X25519Key x25519_public(std::span<const std::uint8_t, 32> secret) noexcept {
  X25519Key clamped = x25519_clamp(secret);
  X25519Key out{};
  crypto_scalarmult_curve25519_base(out.data(), clamped.data());
  sodium_memzero(clamped.data(), clamped.size());
  return out;
}

}  // namespace kestrune::proto
