#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kestrune::proto {

using X25519Key = std::array<std::uint8_t, 32>;

// Clamps as RFC 7748 prescribes: clear the three low bits, clear the top bit, set bit 254.
X25519Key x25519_clamp(std::span<const std::uint8_t, 32> secret) noexcept;

// X25519(secret, point). A low-order point yields the all-zero output, as RFC 7748 computes it.
X25519Key x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point) noexcept;
X25519Key x25519_public(std::span<const std::uint8_t, 32> secret) noexcept;

// True for the all-zero shared secret that every low-order point produces (RFC 7748, 6.1):
// a key derived from it is a public constant. Constant time.
bool x25519_is_zero(std::span<const std::uint8_t, 32> shared) noexcept;

}  // namespace kestrune::proto
