#include "proto/x25519.h"

#include <sodium.h>

#include <cstdint>

namespace kestrune::proto {
namespace {
// Picks the fastest curve implementation for this CPU; idempotent and thread-safe.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to map an Edwards y to
// the Montgomery u = (1 + y) / (1 - y). It only ever sees public keys, so it need not be
// constant time; libsodium's own conversion also proves subgroup membership with a full scalar
// multiplication, which costs more than the table saves.
__extension__ typedef unsigned __int128 U128;  // GCC and clang both have it on 64-bit targets

struct Fe {
  std::uint64_t v[5];
};
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

// The y coordinate of an encoded Edwards point: the top bit is the sign of x.
Fe fe_from_bytes(const std::uint8_t* s) noexcept {
  return {{load_le64(s) & kMask51, (load_le64(s + 6) >> 3) & kMask51, (load_le64(s + 12) >> 6) & kMask51,
           (load_le64(s + 19) >> 1) & kMask51, (load_le64(s + 24) >> 12) & kMask51}};
}

Fe fe_carry(U128 r0, U128 r1, U128 r2, U128 r3,
            U128 r4) noexcept {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  std::uint64_t h0 = static_cast<std::uint64_t>(r0) & kMask51;
  h0 += static_cast<std::uint64_t>(r4 >> 51) * 19;
  std::uint64_t h1 = (static_cast<std::uint64_t>(r1) & kMask51) + (h0 >> 51);
  return {{h0 & kMask51, h1, static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
           static_cast<std::uint64_t>(r4) & kMask51}};
}

Fe fe_mul(const Fe& a, const Fe& b) noexcept {
  using U = U128;
  const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  const U r0 = U(a.v[0]) * b.v[0] + U(a.v[1]) * b4 + U(a.v[2]) * b3 + U(a.v[3]) * b2 + U(a.v[4]) * b1;
  const U r1 = U(a.v[0]) * b.v[1] + U(a.v[1]) * b.v[0] + U(a.v[2]) * b4 + U(a.v[3]) * b3 + U(a.v[4]) * b2;
  const U r2 = U(a.v[0]) * b.v[2] + U(a.v[1]) * b.v[1] + U(a.v[2]) * b.v[0] + U(a.v[3]) * b4 + U(a.v[4]) * b3;
  const U r3 = U(a.v[0]) * b.v[3] + U(a.v[1]) * b.v[2] + U(a.v[2]) * b.v[1] + U(a.v[3]) * b.v[0] + U(a.v[4]) * b4;
  const U r4 = U(a.v[0]) * b.v[4] + U(a.v[1]) * b.v[3] + U(a.v[2]) * b.v[2] + U(a.v[3]) * b.v[1] + U(a.v[4]) * b.v[0];
  return fe_carry(r0, r1, r2, r3, r4);
}

Fe fe_sq_n(Fe a, int n) noexcept {
  for (int i = 0; i < n; ++i) a = fe_mul(a, a);
  return a;
}

// z^(p-2), the inverse for any non-zero z.
Fe fe_invert(const Fe& z) noexcept {
  const Fe z2 = fe_mul(z, z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_mul(z11, z11), z9);
  const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
  return fe_mul(fe_sq_n(z_250_0, 5), z11);
}

void fe_to_bytes(const Fe& f, std::uint8_t* out) noexcept {
  Fe h = fe_carry(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
  h = fe_carry(h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);  // every limb below 2^51 now
  // Subtract p once when h >= p: q is 1 exactly then.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  const std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                              (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  }
}

// u = (1 + y) / (1 - y) for an encoded Edwards point that is not the identity.
void edwards_to_montgomery(const std::uint8_t* edwards, std::uint8_t* u) noexcept {
  const Fe y = fe_from_bytes(edwards);
  // 2p in limbs, so that the subtraction cannot go below zero.
  const Fe one_minus_y{{0xFFFFFFFFFFFDA + 1 - y.v[0], 0xFFFFFFFFFFFFE - y.v[1], 0xFFFFFFFFFFFFE - y.v[2],
                        0xFFFFFFFFFFFFE - y.v[3], 0xFFFFFFFFFFFFE - y.v[4]}};
  const Fe one_plus_y{{y.v[0] + 1, y.v[1], y.v[2], y.v[3], y.v[4]}};
  fe_to_bytes(fe_mul(one_plus_y, fe_invert(one_minus_y)), u);
}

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
  // The Edwards base point has a precomputed table and the birational map to Montgomery form
  // is one inversion, so this is faster than the Montgomery ladder that
  // crypto_scalarmult_curve25519_base runs. A clamped scalar is a non-zero multiple of 8 below
  // 8L, so the table call cannot refuse; the ladder stays as the fallback all the same.
  X25519Key edwards{};
  if (crypto_scalarmult_ed25519_base_noclamp(edwards.data(), clamped.data()) == 0) {
    edwards_to_montgomery(edwards.data(), out.data());
  } else {
    crypto_scalarmult_curve25519_base(out.data(), clamped.data());
  }
  sodium_memzero(clamped.data(), clamped.size());
  return out;
}

bool x25519_is_zero(std::span<const std::uint8_t, 32> shared) noexcept {
  return sodium_is_zero(shared.data(), shared.size()) == 1;
}

}  // namespace kestrune::proto
